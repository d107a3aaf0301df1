// The console over Windows consoles, pipes and files: its system side (the
// rest is in console_text.cpp).
//
// From a console a line is read in the console's own line mode (echo,
// Backspace, Enter), and a key is taken from the console's input events the
// moment it is pressed, with the line mode off and the program echoing it:
// a letter outside the BMP is one key, Enter is a line break as on a
// terminal and an arrow key is the terminal's escape sequence for it.
// Ctrl-Z, the console's end-of-file key, ends the input the moment it is
// pressed, in a line as at a key, as Ctrl-D does on a terminal. Text goes to
// a console as UTF-16 (WriteConsoleW), so any name shows as it is; pipes and
// files get the program's bytes unchanged, without line-end translation.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "console.h"
#include "console_io.h"
#include "io/win32.h"
#include "signals.h"

namespace stm2bmp {
namespace {

HANDLE handle(int fd) { return fd < 0 ? INVALID_HANDLE_VALUE : win32::handle_of(fd); }

constexpr char end_of_file_key = 0x1A;  // Ctrl-Z

}  // namespace

namespace console_io {

bool is_terminal(int fd) {
  DWORD mode = 0;
  return fd >= 0 && ::GetConsoleMode(handle(fd), &mode);
}

void write_all(int fd, std::string_view text) {
  const HANDLE h = handle(fd);
  if (h == INVALID_HANDLE_VALUE || text.empty()) return;
  if (is_terminal(fd)) {
    const std::wstring w = win32::wide(text);
    DWORD wrote = 0;
    for (std::size_t done = 0; done < w.size(); done += wrote)
      if (!::WriteConsoleW(h, w.data() + done, static_cast<DWORD>(w.size() - done), &wrote, nullptr) || wrote == 0)
        return;  // nowhere left to show it
    return;
  }
  while (!text.empty()) {
    DWORD wrote = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), std::size_t{1} << 30));
    if (!::WriteFile(h, text.data(), chunk, &wrote, nullptr) || wrote == 0) return;
    text.remove_prefix(wrote);
  }
}

}  // namespace console_io

using console_io::is_terminal;
using console_io::write_all;

namespace {

// The console's width, 0 if `fd` is no console.
std::size_t console_width(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (fd < 0 || !::GetConsoleScreenBufferInfo(handle(fd), &screen) || screen.dwSize.X < 2) return 0;
  return static_cast<std::size_t>(screen.dwSize.X);
}

// The line mode off for the length of one key read; the control handler
// puts it back if the run ends in it.
class key_mode {
 public:
  key_mode(HANDLE h, DWORD modes) : h_(h), saved_(modes) {
    signals::key_mode_entered(h, modes);
    ::SetConsoleMode(h, (modes & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT);
  }
  ~key_mode() {
    ::SetConsoleMode(h_, saved_);
    signals::key_mode_left();
  }
  key_mode(const key_mode&) = delete;
  key_mode& operator=(const key_mode&) = delete;

 private:
  HANDLE h_;
  DWORD saved_;
};

// A key without a character as a terminal sends it; empty for the keys a
// terminal sends nothing for (Shift, Ctrl, Alt alone, and the like).
std::string key_sequence(WORD key) {
  switch (key) {
    case VK_UP: return "\033[A";
    case VK_DOWN: return "\033[B";
    case VK_RIGHT: return "\033[C";
    case VK_LEFT: return "\033[D";
    case VK_HOME: return "\033[H";
    case VK_END: return "\033[F";
    case VK_INSERT: return "\033[2~";
    case VK_DELETE: return "\033[3~";
    case VK_PRIOR: return "\033[5~";
    case VK_NEXT: return "\033[6~";
    default: return {};
  }
}

}  // namespace

std::vector<std::string> program_arguments(int, char**) {
  // The arguments as typed, in UTF-16, whatever the code page; parted here,
  // not by shell32's CommandLineToArgvW, which would load user32 and gdi32
  // into a program that has no window.
  return win32::arguments_of(::GetCommandLineW());
}

// Drawn over with spaces: a console need not know the terminal's erase.
void console::show_progress(std::string_view line) {
  const std::size_t width = console_width(err_fd_);
  if (width > 1) line = line.substr(0, width - 1);  // a full line would wrap
  std::string drawn = std::string("\r").append(line);
  if (width > 1) drawn.append(width - 1 - line.size(), ' ').append("\r").append(line);
  write_all(err_fd_, drawn);
  progress_shown_ = true;
  signals::progress_shown_on(err_fd_);
}

void console::clear_progress() {
  if (!progress_shown_) return;
  const std::size_t width = console_width(err_fd_);
  std::string blank(width > 1 ? width + 1 : 2, ' ');
  blank.front() = blank.back() = '\r';
  write_all(err_fd_, blank);
  progress_shown_ = false;
  signals::progress_shown_on(-1);
}

bool console::next_byte(char& byte) {
  if (next_ == pending_.size()) {
    const HANDLE h = handle(in_fd_);
    if (h == INVALID_HANDLE_VALUE) return false;
    if (is_terminal(in_fd_)) {
      // One line of the console's line mode, Enter included as CR LF. Ctrl-Z
      // ends the read at once, without Enter, as Ctrl-D does on a terminal:
      // what was typed before it on the line is the last of the input, and
      // the mark stays in `pending_` to end it there.
      wchar_t chunk[1024];
      DWORD got = 0;
      CONSOLE_READCONSOLE_CONTROL wake{sizeof wake, 0, 1UL << end_of_file_key, 0};
      if (!::ReadConsoleW(h, chunk, static_cast<DWORD>(std::size(chunk)), &got, &wake) || got == 0) return false;
      std::wstring_view typed(chunk, got);
      if (const std::size_t mark = typed.find(static_cast<wchar_t>(end_of_file_key)); mark != typed.npos)
        typed = typed.substr(0, mark + 1);
      pending_ = win32::utf8(typed);
    } else {
      char chunk[4096];
      DWORD got = 0;
      if (!::ReadFile(h, chunk, sizeof chunk, &got, nullptr) || got == 0) return false;
      pending_.assign(chunk, got);
    }
    next_ = 0;
  }
  byte = pending_[next_++];
  // A byte 0x1A from a pipe or a file is a byte like any other.
  return byte != end_of_file_key || !is_terminal(in_fd_);
}

// Only what is already read: a console key arrives whole.
bool console::byte_soon(char& byte) { return next_ < pending_.size() && next_byte(byte); }

// The rest of a letter of several bytes, typed ahead in line mode.
void console::rest_of_key(std::string& key) {
  const auto lead = static_cast<unsigned char>(key[0]);
  std::size_t n = lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2 : lead >= 0xF0 && lead <= 0xF4 ? 3 : 0;
  for (char byte; n > 0 && byte_soon(byte); --n) key.push_back(byte);
}

bool console::read_key_from_terminal(std::string& key) {
  const HANDLE h = handle(in_fd_);
  DWORD modes = 0;
  if (!::GetConsoleMode(h, &modes)) {
    char byte;
    if (!next_byte(byte)) return false;
    key.assign(1, byte);
    return true;
  }
  const key_mode raw(h, modes);
  std::wstring typed;
  while (true) {
    INPUT_RECORD event{};
    DWORD got = 0;
    if (!::ReadConsoleInputW(h, &event, 1, &got)) return false;
    if (got == 0 || event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown) continue;
    const wchar_t c = event.Event.KeyEvent.uChar.UnicodeChar;
    if (c == 0) {
      if (!typed.empty()) continue;
      key = key_sequence(event.Event.KeyEvent.wVirtualKeyCode);
      if (key.empty()) continue;
      return true;
    }
    typed.push_back(c);
    if (c >= 0xD800 && c <= 0xDBFF) continue;  // the low half of the pair comes next
    break;
  }
  key = win32::utf8(typed);
  if (key == "\r") key = "\n";  // Enter, as a terminal gives it
  return key != std::string(1, end_of_file_key);
}

}  // namespace stm2bmp
