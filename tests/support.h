// Helpers for the tests: scratch folders, byte fixtures and runs of the built
// program with piped input.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#include <termios.h>
#endif

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace test {

using bytes = std::vector<std::uint8_t>;

// A fresh folder, removed with everything in it at the end of the test. The
// intermediate files have fixed names, so every conversion needs its own.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes `dir` the working directory until the end of the scope.
class in_dir {
 public:
  explicit in_dir(const std::string& dir);
  ~in_dir();
  in_dir(const in_dir&) = delete;
  in_dir& operator=(const in_dir&) = delete;

 private:
  std::string old_;
};

// A limit on the size of the files this process writes, until the end of the
// scope: a write past it fails with EFBIG, and SIGXFSZ is ignored unless
// `signal_ends_process` (to show that none is raised).
class file_size_limit {
 public:
  explicit file_size_limit(std::uint64_t bytes, bool signal_ends_process = false);
  ~file_size_limit();
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;

 private:
  std::uint64_t old_soft_, old_hard_;
  void (*old_action_)(int);
};

void write_file(const std::string& path, const bytes& content);
bytes read_file(const std::string& path);
bool exists(const std::string& path);

// Every entry of a folder with its contents ("<dir>" for a folder), to show
// that a run created, changed or removed nothing, or exactly what it did.
std::map<std::string, bytes> snapshot(const std::string& dir);

// A scan parameter file of 64 bytes with the geometry at offsets 30 and 34.
bytes param_file(std::int16_t points, std::int16_t lines);
// Samples as the scan files store them: high byte first.
// A scan: "tp<number>" for the geometry, "tz<number>" holding `image`.
void put_scan(const scratch_dir& dir, const std::string& number, std::int16_t points, std::int16_t lines,
              const bytes& image);
// `images` images of points x lines samples that are neither flat nor wrap.
bytes ramp_image(int points, int lines, int images = 2);

bytes sample_bytes(const std::vector<std::uint16_t>& samples);
// `n` bytes that differ from their neighbours, to show order and place.
bytes counting_bytes(std::size_t n);
std::vector<std::uint16_t> samples_of(const bytes& b);

struct run_result {
  int status;  // the exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
};

struct run_options {
  std::vector<std::string> args;
  long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, SIGXFSZ as a shell leaves it; -1: none
  std::vector<std::string> env;  // NAME=value added to the environment
  std::vector<std::string> wrapper;  // a command the converter runs under, such as valgrind
  int timeout_seconds = 60;  // then SIGALRM ends the converter: a hang fails the test
  std::string stdin_file;    // standard input from this file instead of `input`
  bool close_stdout = false;  // nobody reads standard output: a pipe closed at once
  long memory_limit = -1;     // RLIMIT_AS in bytes; -1: none
};

// Runs the built converter in `dir` with `input` on standard input.
run_result run_program(const std::string& dir, const std::string& input, const run_options& opts = {});

// The environment that preloads the fault shim with these FAULT_* settings.
std::vector<std::string> fault_env(const std::vector<std::string>& settings);

#ifndef _WIN32
// The built converter on a pseudo-terminal, as a person at a terminal runs
// it: standard input, output and error are the terminal.
class terminal_session {
 public:
  terminal_session(const std::string& dir, const std::vector<std::string>& args = {},
                   const std::string& program = STM2BMP_EXE);
  ~terminal_session();  // kills the converter if it still runs
  terminal_session(const terminal_session&) = delete;
  terminal_session& operator=(const terminal_session&) = delete;

  // Reads the screen until `text` shows `times` times, for five seconds at most.
  bool wait_for(const std::string& text, std::size_t times = 1);
  // Waits until the converter has the terminal in key mode (canonical mode
  // and echo off).
  bool wait_for_key_mode();
  void type(const std::string& keys);
  // The exit status, or 128 + the signal that ended the process.
  int wait_status();
  pid_t pid() const { return pid_; }
  const std::string& screen() const { return screen_; }
  // The terminal's modes now, and as they were before the converter started.
  termios modes() const;
  const termios& modes_before() const { return before_; }

 private:
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  termios before_{};
  std::string screen_;
};

// Runs the converter with piped standard input and output and standard error
// on a pseudo-terminal: what the terminal showed and what standard output
// received.
struct terminal_run {
  int status;
  std::string out;
  std::string screen;
};
// `columns`: the terminal's width, 0 for the default; `file_size_limit` as in
// run_options.
terminal_run run_with_terminal_stderr(const std::string& dir, const std::string& input, int columns = 0,
                                      long file_size_limit = -1, const std::vector<std::string>& args = {});
#endif  // pseudo-terminals are POSIX

// A command on PATH. Tests that need one fail without it, naming the package
// to install: `make test` installs them all.
bool have_command(const std::string& command);

// A picture decoded by netpbm (bmptopnm, pngtopam): binary PGM or PPM.
struct pnm {
  int width = 0, height = 0, maxval = 0, channels = 0;
  std::vector<std::uint32_t> samples;  // row by row, top row first, channels interleaved
};
// Runs `command` with `path` as its argument and parses what it prints;
// fails the test (and returns an empty picture) if it cannot.
pnm decode(const std::string& command, const std::string& path);

// How many times `what` occurs in `s`.
std::size_t count(const std::string& s, const std::string& what);

std::string str(const bytes& b);
bytes of(const std::string& s);

}  // namespace test
