// The console over POSIX terminals and pipes: its system side (the rest is in
// console_text.cpp).
#include "console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "console_io.h"
#include "signals.h"

namespace stm2bmp {

namespace console_io {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // nowhere left to show it
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

bool is_terminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

}  // namespace console_io

using console_io::is_terminal;
using console_io::write_all;

namespace {

// Non-canonical mode without echo for the length of one key read; the
// signal handlers put the terminal back if the run ends or stops in it.
class raw_key_mode {
 public:
  raw_key_mode(int fd, const struct termios& modes, int out_fd, std::string_view prompt) : fd_(fd), saved_(modes) {
    struct termios key = modes;
    key.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    key.c_cc[VMIN] = 1;
    key.c_cc[VTIME] = 0;
    signals::key_mode_entered(fd, modes, key, out_fd, prompt);
    ::tcsetattr(fd, TCSANOW, &key);
  }
  ~raw_key_mode() {
    ::tcsetattr(fd_, TCSANOW, &saved_);
    signals::key_mode_left();
  }
  raw_key_mode(const raw_key_mode&) = delete;
  raw_key_mode& operator=(const raw_key_mode&) = delete;

 private:
  int fd_;
  struct termios saved_;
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

void console::show_progress(std::string_view line) {
  winsize size{};
  if (::ioctl(err_fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
    line = line.substr(0, std::size_t{size.ws_col} - 1);  // a full line would wrap
  write_all(err_fd_, std::string("\r").append(line).append("\033[K"));
  progress_shown_ = true;
  signals::progress_shown_on(err_fd_);
}

void console::clear_progress() {
  if (!progress_shown_) return;
  write_all(err_fd_, "\r\033[K");  // back to the start of the line, cleared
  progress_shown_ = false;
  signals::progress_shown_on(-1);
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

}  // namespace stm2bmp

namespace stm2bmp {

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

}  // namespace stm2bmp
