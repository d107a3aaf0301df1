// The console over Windows consoles, pipes and files, and the progress line.
//
// From a console a line is read in the console's own line mode (echo,
// Backspace, Enter), and a key is taken from the console's input events the
// moment it is pressed, with the line mode off and the program echoing it:
// a letter outside the BMP is one key, Enter is a line break as on a
// terminal, an arrow key is the terminal's escape sequence for it, and
// Ctrl-Z, the console's end-of-file key, means input has ended. Text goes to
// a console as UTF-16 (WriteConsoleW), so any name shows as it is; pipes and
// files get the program's bytes unchanged, without line-end translation.
// windows.h before shellapi.h, which needs its macros.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <utility>

#include "console.h"
#include "io/win32.h"
#include "messages.h"
#include "signals.h"

namespace stm2bmp {
namespace {

HANDLE handle(int fd) { return fd < 0 ? INVALID_HANDLE_VALUE : win32::handle_of(fd); }

bool is_console(int fd) {
  DWORD mode = 0;
  return fd >= 0 && ::GetConsoleMode(handle(fd), &mode);
}

void write_all(int fd, std::string_view text) {
  const HANDLE h = handle(fd);
  if (h == INVALID_HANDLE_VALUE || text.empty()) return;
  if (is_console(fd)) {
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

constexpr char end_of_file_key = 0x1A;  // Ctrl-Z

}  // namespace

std::vector<std::string> program_arguments(int, char**) {
  // The arguments as typed, in UTF-16, whatever the code page.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(win32::utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

console::console(int in_fd, int out_fd, int err_fd)
    : in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd) {}

bool console::out_is_terminal() const { return is_console(out_fd_); }
bool console::err_is_terminal() const { return is_console(err_fd_); }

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

void progress_line::start(std::string_view stage, std::int64_t total) {
  if (con_ == nullptr) return;
  stage_ = stage;
  total_ = total > 0 ? total : 1;
  redraw(0, true);
}

void progress_line::redraw(std::int64_t done, bool now) {
  const auto t = std::chrono::steady_clock::now();
  if (!now && t - last_ < std::chrono::milliseconds(100)) return;
  last_ = t;
  const std::int64_t percent = done * 100 / total_;
  con_->show_progress(prefix_ + stage_ + " " + std::to_string(percent) + "%");
}

void progress_line::finish() {
  if (con_ != nullptr) con_->clear_progress();
}

void console::print(std::string_view text) {
  if (text.empty()) return;
  clear_progress();
  write_all(out_fd_, text);
  at_line_start_ = text.back() == '\n';
  const std::size_t line_end = text.rfind('\n');
  if (line_end == std::string_view::npos) {
    line_tail_.append(text);
  } else {
    line_tail_.assign(text.substr(line_end + 1));
  }
}

void console::report(std::string_view text) {
  clear_progress();
  if (!at_line_start_) print("\n");
  write_all(err_fd_, std::string(text::program).append(text).append("\n"));
}

bool console::next_byte(char& byte) {
  if (next_ == pending_.size()) {
    const HANDLE h = handle(in_fd_);
    if (h == INVALID_HANDLE_VALUE) return false;
    if (is_console(in_fd_)) {
      // One line of the console's line mode, Enter included as CR LF.
      wchar_t chunk[1024];
      DWORD got = 0;
      if (!::ReadConsoleW(h, chunk, static_cast<DWORD>(std::size(chunk)), &got, nullptr) || got == 0) return false;
      if (chunk[0] == end_of_file_key) return false;
      pending_ = win32::utf8(std::wstring_view(chunk, got));
    } else {
      char chunk[4096];
      DWORD got = 0;
      if (!::ReadFile(h, chunk, sizeof chunk, &got, nullptr) || got == 0) return false;
      pending_.assign(chunk, got);
    }
    next_ = 0;
  }
  byte = pending_[next_++];
  return true;
}

// Only what is already read: a console key arrives whole.
bool console::byte_soon(char& byte) { return next_ < pending_.size() && next_byte(byte); }

console::line_result console::read_line(std::string& line, std::size_t limit) {
  line.clear();
  char byte;
  bool any = false, ended_line = false;
  while (next_byte(byte)) {
    any = true;
    if (byte == '\n') {
      ended_line = true;
      break;
    }
    if (line.size() == limit + 1) return line_result::too_long;  // room for one CR before the LF
    line.push_back(byte);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > limit) return line_result::too_long;
  // The console echoed the line and its Enter, so the cursor is on a new
  // line; at an end of input there was no Enter.
  if (ended_line && is_console(in_fd_)) at_line_start_ = true;
  return any ? line_result::line : line_result::ended;
}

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

// A key as the screen shows it. On a console a control byte shows as ^X
// text, never raw, except the line break of Enter, and bytes that are no
// character are escaped; a pipe gets the bytes as they are.
std::string console::echo_of(const std::string& key) const {
  const auto first = static_cast<unsigned char>(key[0]);
  if (!out_is_terminal() || key == "\n" || key == "\r") return key;
  if (first < 0x20 || first == 0x7F) {
    const char caret[] = {'^', static_cast<char>(first == 0x7F ? '?' : first + 0x40)};
    return std::string(caret, 2) + text::escaped(std::string_view(key).substr(1));
  }
  return text::escaped(key);
}

bool console::read_key(std::string& key) {
  char byte;
  if (!is_console(in_fd_)) {
    // From a pipe or a file a key is one byte.
    if (!next_byte(byte)) return false;
    key.assign(1, byte);
  } else if (next_ < pending_.size()) {
    // Typed ahead: still one whole key.
    next_byte(byte);
    key.assign(1, byte);
    rest_of_key(key);
  } else if (!read_key_from_terminal(key)) {
    return false;
  }
  print(echo_of(key));
  return true;
}

}  // namespace stm2bmp
