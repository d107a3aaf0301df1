// The console's part that is the same on every system: the transcript on
// standard output, reports, the line and the key as read, the echo, and the
// progress line. The system's own calls are behind console_io.h.
#include <chrono>
#include <string>

#include "console.h"
#include "console_io.h"
#include "messages.h"

namespace stm2bmp {

using console_io::is_terminal;
using console_io::write_all;

console::console(int in_fd, int out_fd, int err_fd)
    : in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd) {}

bool console::out_is_terminal() const { return is_terminal(out_fd_); }
bool console::err_is_terminal() const { return is_terminal(err_fd_); }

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
  // A terminal echoed the line and its Enter, so the cursor is on a new line;
  // at an end of input there was no Enter.
  if (ended_line && is_terminal(in_fd_)) at_line_start_ = true;
  return any ? line_result::line : line_result::ended;
}

// A key as the screen shows it. On a terminal a control byte shows as ^X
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
  if (!is_terminal(in_fd_)) {
    // From a pipe or a file a key is one byte.
    if (!next_byte(byte)) return false;
    key.assign(1, byte);
  } else if (next_ < pending_.size()) {
    // Typed ahead: still one whole key, unless the input ends there.
    if (!next_byte(byte)) return false;
    key.assign(1, byte);
    rest_of_key(key);
  } else if (!read_key_from_terminal(key)) {
    return false;
  }
  print(echo_of(key));
  return true;
}

}  // namespace stm2bmp
