#include "console.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "messages.h"
#include "signals.h"

namespace stm2bmp {
namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // nowhere left to show it
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

bool is_terminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

// What the signal handlers need to put the terminal back and take it again.
// Only one key read is ever in progress, so one set of each is enough.
volatile sig_atomic_t saved_fd = -1;
struct termios saved_modes;
struct termios key_modes;
// The prompt to show again after a stop, and where: standard output, if that
// is a terminal too.
char redraw_text[512];
std::size_t redraw_size = 0;
int redraw_fd = -1;

// Before Ctrl-C, Ctrl-\, SIGTERM or SIGHUP ends the process.
void restore_terminal() {
  if (saved_fd >= 0) ::tcsetattr(saved_fd, TCSANOW, &saved_modes);
}

extern "C" void stop_and_resume(int sig);

void catch_stop() {
  struct sigaction action {};
  action.sa_handler = stop_and_resume;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTSTP, &action, nullptr);
}

// Ctrl-Z: the terminal goes back to the shell in its own modes while the
// process is stopped; on fg the key mode is taken again and the prompt shown.
extern "C" void stop_and_resume(int sig) {
  const int saved_errno = errno;
  if (saved_fd >= 0) ::tcsetattr(saved_fd, TCSANOW, &saved_modes);
  ::signal(sig, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, sig);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(sig);  // stops here until SIGCONT
  catch_stop();
  if (saved_fd >= 0) {
    ::tcsetattr(saved_fd, TCSANOW, &key_modes);
    if (redraw_fd >= 0 && ::write(redraw_fd, redraw_text, redraw_size) < 0) {
      // the prompt simply does not show again
    }
  }
  errno = saved_errno;
}

// Where a progress line is drawn now, so that a signal that ends the run
// (Ctrl-C in a batch) erases it first.
volatile sig_atomic_t progress_fd = -1;

void erase_progress() {
  if (progress_fd >= 0 && ::write(progress_fd, "\r\033[K", 4) < 0) {
    // the line stays; the signal ends the process all the same
  }
}

// Non-canonical mode without echo for the length of one key read.
class raw_key_mode {
 public:
  raw_key_mode(int fd, const struct termios& modes, int out_fd, std::string_view prompt) {
    saved_modes = modes;
    key_modes = modes;
    key_modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    key_modes.c_cc[VMIN] = 1;
    key_modes.c_cc[VTIME] = 0;
    redraw_size = std::min(prompt.size(), sizeof redraw_text);
    std::memcpy(redraw_text, prompt.data(), redraw_size);
    redraw_fd = out_fd;
    saved_fd = fd;
    before_fatal_signals(restore_terminal);
    ::sigaction(SIGTSTP, nullptr, &old_stop_);
    catch_stop();
    ::tcsetattr(fd, TCSANOW, &key_modes);
  }
  ~raw_key_mode() {
    ::tcsetattr(saved_fd, TCSANOW, &saved_modes);
    saved_fd = -1;
    ::sigaction(SIGTSTP, &old_stop_, nullptr);
  }
  raw_key_mode(const raw_key_mode&) = delete;
  raw_key_mode& operator=(const raw_key_mode&) = delete;

 private:
  struct sigaction old_stop_ {};
};

// How many bytes follow a UTF-8 lead byte; 0 for any other byte.
std::size_t continuation_bytes(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return 0;
}

constexpr std::size_t longest_key = 16;  // bytes of one escape sequence, at most

}  // namespace

console::console(int in_fd, int out_fd, int err_fd)
    : in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd) {}

bool console::out_is_terminal() const { return is_terminal(out_fd_); }
bool console::err_is_terminal() const { return is_terminal(err_fd_); }

void console::show_progress(std::string_view line) {
  winsize size{};
  if (::ioctl(err_fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
    line = line.substr(0, std::size_t{size.ws_col} - 1);  // a full line would wrap
  before_fatal_signals(erase_progress);
  write_all(err_fd_, std::string("\r").append(line).append("\033[K"));
  progress_shown_ = true;
  progress_fd = err_fd_;
}

void console::clear_progress() {
  if (!progress_shown_) return;
  write_all(err_fd_, "\r\033[K");  // back to the start of the line, cleared
  progress_shown_ = false;
  progress_fd = -1;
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
    if (in_fd_ < 0) return false;
    char chunk[4096];
    ssize_t got;
    do {
      got = ::read(in_fd_, chunk, sizeof chunk);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    pending_.assign(chunk, static_cast<std::size_t>(got));
    next_ = 0;
  }
  byte = pending_[next_++];
  return true;
}

// The next byte if it comes at once: the rest of a key arrives with its
// first byte, and a lone Escape has no rest.
bool console::byte_soon(char& byte) {
  if (next_ == pending_.size()) {
    pollfd p{in_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) return false;
  }
  return next_byte(byte);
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

void console::rest_of_key(std::string& key) {
  const auto first = static_cast<unsigned char>(key[0]);
  char byte;
  if (first == 0x1B) {
    // ESC [ parameters intermediates final, ESC O x, or ESC and one key.
    if (!byte_soon(byte)) return;
    key.push_back(byte);
    if (byte == 'O') {
      if (byte_soon(byte)) key.push_back(byte);
    } else if (byte == '[') {
      while (key.size() < longest_key && byte_soon(byte)) {
        key.push_back(byte);
        if (byte >= 0x40 && byte <= 0x7E) break;
      }
    }
    return;
  }
  for (std::size_t n = continuation_bytes(first); n > 0 && byte_soon(byte); --n) key.push_back(byte);
}

bool console::read_key_from_terminal(std::string& key) {
  struct termios modes {};
  char byte;
  if (!is_terminal(in_fd_) || ::tcgetattr(in_fd_, &modes) != 0) {
    if (!next_byte(byte)) return false;
    key.assign(1, byte);
    return true;
  }
  bool got;
  {
    const raw_key_mode raw(in_fd_, modes, out_is_terminal() ? out_fd_ : -1, "\n" + line_tail_);
    got = next_byte(byte);
    if (got) {
      key.assign(1, byte);
      rest_of_key(key);
    }
  }
  // In this mode the terminal's end-of-file key arrives as a byte of its own;
  // it still means that input has ended.
  return got && !(modes.c_cc[VEOF] != 0 && key == std::string(1, static_cast<char>(modes.c_cc[VEOF])));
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
