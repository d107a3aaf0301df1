#include "console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "messages.h"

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

// What a signal handler needs to put the terminal back. Only one key read is
// ever in progress, so one set of saved modes is enough.
volatile sig_atomic_t saved_fd = -1;
struct termios saved_modes;

extern "C" void restore_and_reraise(int sig) {
  if (saved_fd >= 0) ::tcsetattr(saved_fd, TCSANOW, &saved_modes);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Non-canonical mode without echo for the length of one key read.
class raw_key_mode {
 public:
  raw_key_mode(int fd, const struct termios& modes) {
    saved_modes = modes;
    saved_fd = fd;
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
    ::sigaction(SIGHUP, &action, &old_hup_);
    struct termios raw = modes;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &raw);
  }
  ~raw_key_mode() {
    ::tcsetattr(saved_fd, TCSANOW, &saved_modes);
    saved_fd = -1;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGHUP, &old_hup_, nullptr);
  }
  raw_key_mode(const raw_key_mode&) = delete;
  raw_key_mode& operator=(const raw_key_mode&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_hup_ {};
};

}  // namespace

console::console(int in_fd, int out_fd, int err_fd)
    : in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd) {}

console console::scripted(std::string answers, int out_fd, int err_fd) {
  console con(-1, out_fd, err_fd);
  con.pending_ = std::move(answers);
  return con;
}

bool console::err_is_terminal() const { return ::isatty(err_fd_) == 1; }

void console::draw(std::string_view text) { write_all(err_fd_, text); }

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
  con_->draw("\r" + stage_ + " " + std::to_string(percent) + "%");
}

void progress_line::finish() {
  if (con_ != nullptr) con_->draw("\r\033[K");  // back to the start of the line, cleared
}

void console::print(std::string_view text) {
  if (text.empty()) return;
  write_all(out_fd_, text);
  at_line_start_ = text.back() == '\n';
}

void console::report(std::string_view text) {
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

bool console::read_line(std::string& line) {
  line.clear();
  char byte;
  bool any = false;
  while (next_byte(byte)) {
    any = true;
    if (byte == '\n') break;
    line.push_back(byte);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A terminal echoed the line and its Enter, so the cursor is on a new line.
  if (in_fd_ >= 0 && ::isatty(in_fd_)) at_line_start_ = true;
  return any;
}

bool console::read_key_from_terminal(char& key) {
  struct termios modes {};
  if (in_fd_ < 0 || ::tcgetattr(in_fd_, &modes) != 0) return next_byte(key);
  bool got;
  {
    const raw_key_mode raw(in_fd_, modes);
    got = next_byte(key);
  }
  // In this mode the terminal's end-of-file key arrives as a byte of its own;
  // it still means that input has ended.
  return got && !(modes.c_cc[VEOF] != 0 && key == static_cast<char>(modes.c_cc[VEOF]));
}

bool console::read_key(char& key) {
  // A key already read ahead (typed before the prompt, or piped) is taken as it is.
  const bool got = next_ < pending_.size() ? next_byte(key) : read_key_from_terminal(key);
  if (!got) return false;
  print(std::string_view(&key, 1));
  return true;
}

}  // namespace stm2bmp
