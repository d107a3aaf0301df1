/*
 * Gives the tests disposable directories, sample files and ways to run programs and collect what
 * they print. The working directory and the file size limit belong to the whole process; guard
 * objects change them and put them back on destruction, so nested guards must end in reverse
 * order. The file builders store 16-bit numbers high byte first. Programs run on plain pipes, with
 * stderr alone on a pseudo-terminal, or in a full terminal session, and their wait status is
 * turned into a single number.
 */
#include "support.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
extern char** environ;
#endif

namespace test {

#ifndef _WIN32
scratch_dir::scratch_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/stm2bmp-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so path_ can be taken from pattern only
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
#endif  // POSIX: the Windows bodies are in windows/support_windows.cpp

// A destructor must not throw, so the error_code overload is used and its result dropped; a failed
// removal leaves the directory behind.
scratch_dir::~scratch_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

in_dir::in_dir(const std::string& dir) : old_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(dir);
}

in_dir::~in_dir() {
  std::error_code ignored;
  std::filesystem::current_path(old_, ignored);
}

#ifndef _WIN32
file_size_limit::file_size_limit(std::uint64_t bytes, bool signal_ends_process) {
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  old_soft_ = old.rlim_cur;
  old_hard_ = old.rlim_max;
  // When ignored, SIGXFSZ lets an oversized write fail with EFBIG; its default action ends the
  // process. The action is set before the limit drops, and the destructor lifts the limit before
  // restoring the action.
  old_action_ = ::signal(SIGXFSZ, signal_ends_process ? SIG_DFL : SIG_IGN);
  // The hard limit is kept: an unprivileged process cannot raise it again, so the destructor could
  // not restore it.
  const rlimit small{static_cast<rlim_t>(bytes), old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
}

file_size_limit::~file_size_limit() {
  const rlimit old{static_cast<rlim_t>(old_soft_), static_cast<rlim_t>(old_hard_)};
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_action_);
}
#endif  // POSIX: the Windows bodies are in windows/support_windows.cpp

void write_file(const std::string& path, const bytes& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

#ifndef _WIN32
bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}
#endif  // POSIX: the Windows bodies are in windows/support_windows.cpp

// Not recursive: a subdirectory is recorded by a marker alone, so changes inside it do not show
// when two snapshots are compared.
std::map<std::string, bytes> snapshot(const std::string& dir) {
  std::map<std::string, bytes> all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    all[name] = entry.is_directory() ? of("<dir>") : read_file(entry.path().string());
  }
  return all;
}

bytes param_file(std::int16_t points, std::int16_t lines) {
  bytes b(64, 0xA5);  // bytes the converter never reads hold something
  // Made unsigned first, so the shift works on the stored bit pattern: -7 becomes 65529, bytes FF
  // F9.
  const auto p = static_cast<std::uint16_t>(points);
  const auto l = static_cast<std::uint16_t>(lines);
  b[30] = static_cast<std::uint8_t>(p >> 8);
  b[31] = static_cast<std::uint8_t>(p & 0xFF);
  b[34] = static_cast<std::uint8_t>(l >> 8);
  b[35] = static_cast<std::uint8_t>(l & 0xFF);
  return b;
}

bytes sample_bytes(const std::vector<std::uint16_t>& samples) {
  bytes b;
  b.reserve(2 * samples.size());
  for (const std::uint16_t s : samples) {
    b.push_back(static_cast<std::uint8_t>(s >> 8));
    b.push_back(static_cast<std::uint8_t>(s & 0xFF));
  }
  return b;
}

bytes counting_bytes(std::size_t n) {
  bytes b(n);
  // The factor 7 is odd, so 256 neighbouring bytes are all different before the pattern repeats:
  // 3, 10, 17 and so on.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

std::vector<std::uint16_t> samples_of(const bytes& b) {
  std::vector<std::uint16_t> s;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2)
    s.push_back(static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]));
  return s;
}

void put_scan(const scratch_dir& dir, const std::string& number, std::int16_t points, std::int16_t lines,
              const bytes& image) {
  write_file(dir / ("tp" + number), param_file(points, lines));
  write_file(dir / ("tz" + number), image);
}

bytes ramp_image(int points, int lines, int images) {
  std::vector<std::uint16_t> s;
  // The values stay within 1000 to 1976: sample 75 is 1975, and sample 76 wraps to 1000 + 988 %
  // 977 = 1011.
  for (int i = 0; i < images * points * lines; ++i) s.push_back(static_cast<std::uint16_t>(1000 + 13 * i % 977));
  return sample_bytes(s);
}

#ifndef _WIN32
// The command goes through the shell unquoted, so it may carry options; the path sits in single
// quotes and must contain none. If the command fails, the test is marked failed and an unfilled
// pnm comes back.
pnm decode(const std::string& command, const std::string& path) {
  pnm p;
  const std::string out = path + ".pnm";
  if (std::system((command + " '" + path + "' >'" + out + "' 2>/dev/null").c_str()) != 0) {
    ADD_FAILURE() << command << " cannot read " << path;
    return p;
  }
  const bytes b = read_file(out);
  std::size_t at = 0;
  // Leaves `at` on the white space that ended the token, which the one-byte skip after maxval
  // relies on.
  const auto token = [&] {
    while (at < b.size() && std::isspace(b[at])) ++at;
    std::string t;
    while (at < b.size() && !std::isspace(b[at])) t.push_back(static_cast<char>(b[at++]));
    return t;
  };
  const std::string magic = token();
  p.channels = magic == "P5" ? 1 : magic == "P6" ? 3 : 0;
  p.width = std::stoi(token());
  p.height = std::stoi(token());
  p.maxval = std::stoi(token());
  // Skipping more could lose samples, because a first sample byte of 10 or 32 looks like white
  // space too.
  ++at;  // the one white space before the samples
  const std::size_t width = p.maxval > 255 ? 2 : 1;
  for (; at + width <= b.size(); at += width) p.samples.push_back(width == 2 ? b[at] << 8 | b[at + 1] : b[at]);
  if (p.channels == 0 || p.samples.size() != static_cast<std::size_t>(p.width * p.height * p.channels))
    ADD_FAILURE() << "not a binary PGM or PPM of its size: " << out;
  return p;
}

bool have_command(const std::string& command) {
  return std::system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}
#endif  // POSIX: the Windows bodies are in windows/support_windows.cpp

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  // Advances by one character, so overlapping matches count: "aa" is found twice in "aaa".
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

#ifndef _WIN32
std::vector<std::string> fault_env(const std::vector<std::string>& settings) {
  // A sanitized build wants its runtime first; the shim is loaded before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already in the environment are kept in front; the one added after them wins over an
  // earlier setting of the same name.
  std::vector<std::string> env{"LD_PRELOAD=" FAULT_SHIM,
                               std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                   "verify_asan_link_order=0"};
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}
#endif  // POSIX: the Windows bodies are in windows/support_windows.cpp

std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }
bytes of(const std::string& s) { return bytes(s.begin(), s.end()); }

#ifndef _WIN32
namespace {

void make_pipe(int fds[2]) {
  // Without close-on-exec the child would keep a copy of its own input's write end and never see
  // the input end. The dup2 copies on 0, 1 and 2 do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

run_result run_program(const std::string& dir, const std::string& input, const run_options& opts) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);

  std::vector<std::string> argv_s(opts.wrapper.begin(), opts.wrapper.end());
  argv_s.push_back(STM2BMP_EXE);
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  // Holds pointers into argv_s, which must not grow from here on. The arrays are built before the
  // fork, so the child has no allocation to do.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The options' variables replace those of the same name.
  const auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env_s(opts.env.begin(), opts.env.end());
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& o : opts.env) replaced = replaced || name_of(o) == name_of(*e);
    if (!replaced) env_s.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leaves by _exit, which skips the exit handlers and buffered output copied from the
  // test process. As in a shell, 127 means the program could not be started; 126 marks a failed
  // setup step.
  if (pid == 0) {
    if (opts.stdin_file.empty()) {
      ::dup2(in[0], 0);
    } else {
      // Opened before chdir, so a relative name is resolved from the test's directory, not from
      // `dir`.
      const int file = ::open(opts.stdin_file.c_str(), O_RDONLY);
      if (file < 0 || ::dup2(file, 0) < 0) ::_exit(126);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it, not as this process ignores it
    // The alarm survives exec; a program killed by it, signal 14, is reported as 142.
    if (opts.timeout_seconds > 0) ::alarm(static_cast<unsigned>(opts.timeout_seconds));
    if (opts.memory_limit >= 0) {
      const rlim_t limit = static_cast<rlim_t>(opts.memory_limit);
      const struct rlimit rl{limit, limit};
      ::setrlimit(RLIMIT_AS, &rl);
    }
    if (opts.file_size_limit >= 0) {
      // As a shell leaves it: the converter must not die of the limit.
      ::signal(SIGXFSZ, SIG_DFL);
      const rlim_t limit = static_cast<rlim_t>(opts.file_size_limit);
      const struct rlimit rl{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  run_result result{-1, {}, {}};
  std::size_t sent = 0;
  int to_child = in[1];
  // With nothing to send, the pipe is closed at once, so the program reads end of file instead of
  // waiting.
  if (input.empty() || !opts.stdin_file.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  int from_out = out[0], from_err = err[0];
  if (opts.close_stdout) {
    ::close(from_out);
    from_out = -1;
  }
  ::signal(SIGPIPE, SIG_IGN);  // the child may stop reading before the input ends
  // Both outputs are read in one loop: reading one to its end first would stall a program that
  // fills the other's pipe. The loop ends with the outputs, even if input is left over.
  while (from_out >= 0 || from_err >= 0) {
    pollfd fds[3] = {{from_out, POLLIN, 0}, {from_err, POLLIN, 0}, {to_child, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    char buf[65536];
    for (int k = 0; k < 2; ++k) {
      int& fd = k == 0 ? from_out : from_err;
      // A hang-up can arrive with data still in the pipe, so the stream is closed only when a read
      // brings nothing.
      if (fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          (k == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
        } else {
          ::close(fd);
          fd = -1;
        }
      }
    }
    // If the program has closed its input, the write fails and the rest is given up; `sent` lets a
    // short write resume where it stopped.
    if (to_child >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t wrote = ::write(to_child, input.data() + sent, input.size() - sent);
      if (wrote > 0) sent += static_cast<std::size_t>(wrote);
      if (wrote < 0 || sent == input.size()) {
        ::close(to_child);
        to_child = -1;
      }
    }
  }
  if (to_child >= 0) ::close(to_child);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

#endif  // POSIX: the Windows bodies are in windows/support_windows.cpp

}  // namespace test

#ifndef _WIN32
namespace test {

namespace {

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

terminal_session::terminal_session(const std::string& dir, const std::vector<std::string>& args,
                                   const std::string& program) {
  char name[256] = {};
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets the new terminal on descriptors 0 to 2 and as its controlling terminal; the
  // parent gets the other side in master_ and the terminal's path in name.
  pid_ = ::forkpty(&master_, name, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  slave_ = ::open(name, O_RDWR | O_NOCTTY);  // keeps the terminal alive to read its modes
  if (slave_ < 0 || ::tcgetattr(slave_, &before_) != 0) throw std::runtime_error("cannot open the terminal");
}

terminal_session::~terminal_session() {
  // Once wait_status has reaped the child, its process number may be reused, so it must not be
  // signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(master_);
  ::close(slave_);
}

// screen_ gathers the output of the whole session and `times` counts in all of it: to wait for a
// second prompt, pass 2. Because slave_ is open here, the child's exit does not hang up the
// terminal, and missing text shows only at the deadline.
bool terminal_session::wait_for(const std::string& text, std::size_t times) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // only a failing test waits it out
  while (count(screen_, text) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[1024];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      screen_.append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

bool terminal_session::wait_for_key_mode() {
  // 3000 tries, 10 ms apart, take about 30 seconds. Echo is judged in the snapshot that first
  // shows line mode off, so the program must switch both off in one call.
  for (int i = 0; i < 3000; ++i) {
    const termios now = modes();
    if ((now.c_lflag & ICANON) == 0) return (now.c_lflag & ECHO) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// In line mode the program receives no keys until a newline, so call wait_for_key_mode first when
// single keys matter.
void terminal_session::type(const std::string& keys) {
  if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
    throw std::runtime_error("cannot type on the terminal");
}

// Blocks until the child ends. Call it once per session, since afterwards there is no child left
// to wait for.
int terminal_session::wait_status() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return exit_status(status);
}

termios terminal_session::modes() const {
  termios now{};
  ::tcgetattr(slave_, &now);
  return now;
}

terminal_run run_with_terminal_stderr(const std::string& dir, const std::string& input, int columns,
                                      long file_size_limit, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{STM2BMP_EXE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1, slave = -1;
  winsize size{24, static_cast<unsigned short>(columns > 0 ? columns : 80), 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  int in[2], out[2];
  make_pipe(in);
  make_pipe(out);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(slave, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (file_size_limit >= 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      const rlimit rl{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(slave);
  // The whole input is sent before any output is read, so this is for short input that fits in the
  // pipe.
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("cannot write the input");
  ::close(in[1]);
  terminal_run r{-1, {}, {}};
  bool out_open = true, screen_open = true;
  while (out_open || screen_open) {
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {screen_open ? master : -1, POLLIN, 0}};
    // Five seconds of silence end the reading, but the wait for the child below has no time limit.
    if (::poll(fds, 2, 5000) <= 0) break;
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? r.out : r.screen).append(buf, static_cast<std::size_t>(n));
      } else {
        (k == 0 ? out_open : screen_open) = false;  // a pty reports EIO once the child is gone
      }
    }
  }
  // The read ends are closed only after the child has ended: sooner, a late write to stdout would
  // raise SIGPIPE in it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ::close(master);
  r.status = exit_status(status);
  return r;
}

}  // namespace test
#endif  // POSIX: the Windows bodies are in windows/support_windows.cpp
