#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace test {

scratch_dir::scratch_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/stm2bmp-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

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

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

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

std::vector<std::uint16_t> samples_of(const bytes& b) {
  std::vector<std::uint16_t> s;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2)
    s.push_back(static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]));
  return s;
}

std::vector<std::string> fault_env(const std::vector<std::string>& settings) {
  // A sanitized build wants its runtime first; the shim is loaded before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env{"LD_PRELOAD=" FAULT_SHIM,
                               std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                   "verify_asan_link_order=0"};
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }
bytes of(const std::string& s) { return bytes(s.begin(), s.end()); }

namespace {

void make_pipe(int fds[2]) {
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
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (opts.file_size_limit >= 0) {
      ::signal(SIGXFSZ, SIG_IGN);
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
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  int from_out = out[0], from_err = err[0];
  ::signal(SIGPIPE, SIG_IGN);  // the child may stop reading before the input ends
  while (from_out >= 0 || from_err >= 0) {
    pollfd fds[3] = {{from_out, POLLIN, 0}, {from_err, POLLIN, 0}, {to_child, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    char buf[65536];
    for (int k = 0; k < 2; ++k) {
      int& fd = k == 0 ? from_out : from_err;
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
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace test
