// The Windows console: lines and keys from a pipe, and keys from a console's
// input events, taken without Enter, the line mode given back after each.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "driver.h"
#include "io/win32.h"
#include "messages.h"

namespace {

// A pipe's two ends as descriptors.
struct pipe_ends {
  int read = -1, write = -1;
  pipe_ends() {
    HANDLE r = nullptr, w = nullptr;
    EXPECT_TRUE(::CreatePipe(&r, &w, nullptr, 1 << 16));
    read = stm2bmp::win32::descriptor_of(r);
    write = stm2bmp::win32::descriptor_of(w);
  }
  ~pipe_ends() {
    close_write();
    if (read >= 0) stm2bmp::win32::close_descriptor(read);
  }
  void close_write() {
    if (write >= 0) stm2bmp::win32::close_descriptor(write);
    write = -1;
  }
  std::string drain() {
    close_write();
    std::string s;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(stm2bmp::win32::handle_of(read), buf, sizeof buf, &got, nullptr) && got > 0) s.append(buf, got);
    return s;
  }
};

// A console whose input is `input` through a pipe.
struct piped_console {
  pipe_ends in, out, err;
  stm2bmp::console con;
  explicit piped_console(const std::string& input) : con(in.read, out.write, err.write) {
    DWORD wrote = 0;
    EXPECT_TRUE(::WriteFile(stm2bmp::win32::handle_of(in.write), input.data(), static_cast<DWORD>(input.size()), &wrote,
                            nullptr));
    in.close_write();
  }
};

// This process's console input (CTest runs this test with a terminal for
// standard input, which gives it one); the events typed into it are read as
// a person's key presses.
struct console_input {
  HANDLE handle = INVALID_HANDLE_VALUE;
  int fd = -1;
  console_input() {
    handle = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    ::FlushConsoleInputBuffer(handle);
    fd = stm2bmp::win32::descriptor_of(handle);
  }
  ~console_input() {
    if (fd >= 0) stm2bmp::win32::close_descriptor(fd);
  }
  // A key pressed and let go: its character (0 for none) and virtual key.
  void press(wchar_t c, WORD key = 0) {
    INPUT_RECORD events[2] = {};
    for (int i = 0; i < 2; ++i) {
      events[i].EventType = KEY_EVENT;
      events[i].Event.KeyEvent.bKeyDown = i == 0;
      events[i].Event.KeyEvent.wRepeatCount = 1;
      events[i].Event.KeyEvent.wVirtualKeyCode = key;
      events[i].Event.KeyEvent.uChar.UnicodeChar = c;
    }
    DWORD wrote = 0;
    EXPECT_TRUE(::WriteConsoleInputW(handle, events, 2, &wrote));
  }
  DWORD mode() const {
    DWORD m = 0;
    ::GetConsoleMode(handle, &m);
    return m;
  }
};

}  // namespace

TEST(windows_console, piped_lines_lose_their_line_end_and_the_last_needs_none) {
  piped_console p("12\r\n\nabc\r\r\nlast");
  std::string line;
  using result = stm2bmp::console::line_result;
  for (const char* want : {"12", "", "abc\r", "last"}) {
    ASSERT_EQ(p.con.read_line(line), result::line);
    EXPECT_EQ(line, want);
  }
  EXPECT_EQ(p.con.read_line(line), result::ended);
  EXPECT_EQ(p.out.drain(), "") << "the program never echoes a line";
}

TEST(windows_console, a_piped_key_is_one_byte_echoed_as_it_is) {
  piped_console p("x\xc3\xa9");
  std::string key;
  std::vector<std::string> keys;
  while (p.con.read_key(key)) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "\xc3", "\xa9"}));
  EXPECT_EQ(p.out.drain(), "x\xc3\xa9") << "no line-end translation either";
}

TEST(windows_console, console_keys_are_taken_without_enter) {
  console_input in;
  pipe_ends out, err;
  stm2bmp::console con(in.fd, out.write, err.write);
  const DWORD before = in.mode();
  ASSERT_TRUE(before & ENABLE_LINE_INPUT) << "a console starts in line mode";
  struct key_case {
    wchar_t c;
    WORD key;
    const char* want;
  };
  const key_case cases[] = {
      {L'x', 'X', "x"},        // refused by the dialogue, which asks again
      {0, VK_SHIFT, nullptr},  // Shift alone is no key: the next one counts
      {L'F', 'F', "F"},
      {L'\r', VK_RETURN, "\n"},  // Enter, as a terminal gives it
      {0, VK_UP, "\033[A"},      // an arrow key is one key
      {L'\u00e9', 0, "\xc3\xa9"},
      {L'f', 'F', "f"},
  };
  for (const key_case& c : cases) in.press(c.c, c.key);
  in.press(0xD83D);  // one letter past the BMP: a surrogate pair
  in.press(0xDE00);
  std::string key;
  for (const key_case& c : cases) {
    if (c.want == nullptr) continue;
    ASSERT_TRUE(con.read_key(key));
    EXPECT_EQ(key, c.want);
    EXPECT_EQ(in.mode(), before) << "the line mode is back after each key";
  }
  ASSERT_TRUE(con.read_key(key));
  EXPECT_EQ(key, "\xf0\x9f\x98\x80");
  in.press(0x1A, 'Z');  // Ctrl-Z, the console's end of input
  EXPECT_FALSE(con.read_key(key));
  EXPECT_EQ(in.mode(), before);
  EXPECT_EQ(out.drain(), "xF\n\033[A\xc3\xa9" "f\xf0\x9f\x98\x80") << "each key echoed, to a pipe as it is";
}

namespace {

// The text of row `y` of the console's screen, trailing spaces left out.
std::wstring screen_row(HANDLE out, SHORT y) {
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  ::GetConsoleScreenBufferInfo(out, &screen);
  std::wstring row(static_cast<std::size_t>(screen.dwSize.X), L' ');
  DWORD got = 0;
  ::ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &got);
  row.resize(got);
  return row.substr(0, row.find_last_not_of(L' ') + 1);
}

}  // namespace

TEST(windows_console, the_progress_line_shows_on_a_console_and_is_erased) {
  const HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE);
  const int err = stm2bmp::win32::descriptor_of(screen);
  pipe_ends in, out;
  stm2bmp::console con(in.read, out.write, err);
  ASSERT_TRUE(con.err_is_terminal());
  CONSOLE_SCREEN_BUFFER_INFO where{};
  ::GetConsoleScreenBufferInfo(screen, &where);
  const SHORT row = where.dwCursorPosition.Y;
  {
    stm2bmp::progress_line meter(con, true, "scan 2 of 5: ");
    meter.start("levelling", 200);
    EXPECT_EQ(screen_row(screen, row), L"scan 2 of 5: levelling 0%");
    meter.finish();
    EXPECT_EQ(screen_row(screen, row), L"") << "erased";
  }
  stm2bmp::console piped(in.read, out.write, out.write);
  EXPECT_FALSE(piped.err_is_terminal()) << "a pipe gets no progress line";
  stm2bmp::win32::close_descriptor(err);
}

TEST(windows_console, ctrl_z_ends_a_line_at_once_and_alone_ends_the_input) {
  console_input in;
  pipe_ends out, err;
  stm2bmp::console con(in.fd, out.write, err.write);
  using result = stm2bmp::console::line_result;
  std::string line;
  // What was typed before Ctrl-Z is the last line, as after Ctrl-D twice on
  // a terminal; the read ends at the Ctrl-Z, so the Enter after it is still
  // there for the next one, and a Ctrl-Z alone needs none.
  for (const wchar_t c : {L'1', L'2'}) in.press(c, static_cast<WORD>(c));
  for (int twice = 0; twice < 2; ++twice) {
    in.press(0x1A, 'Z');
    in.press(L'\r', VK_RETURN);
  }
  ASSERT_EQ(con.read_line(line), result::line);
  EXPECT_EQ(line, "12");
  // Asserted: a read that waited for Enter would leave none for the next.
  ASSERT_EQ(con.read_line(line), result::line);
  ASSERT_EQ(line, "") << "the Enter typed after Ctrl-Z";
  EXPECT_EQ(con.read_line(line), result::ended);
  EXPECT_EQ(out.drain(), "") << "a line is never echoed by the program";
}

TEST(windows_console, ctrl_z_at_the_number_prompt_ends_the_run_as_an_end_of_input_does) {
  console_input in;
  pipe_ends out, err;
  int status;
  {
    stm2bmp::console con(in.fd, out.write, err.write);
    // Ctrl-Z, and the Enter that a user may press after it out of habit.
    in.press(0x1A, 'Z');
    in.press(L'\r', VK_RETURN);
    status = stm2bmp::run(con);
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.drain(), "stm2bmp: " + std::string(stm2bmp::text::no_number) + "\n");
  // The message starts a line of its own.
  EXPECT_EQ(out.drain(), std::string(stm2bmp::text::banner) + std::string(stm2bmp::text::number_prompt) + "\n");
}
