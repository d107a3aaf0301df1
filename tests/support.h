// Helpers for the tests: scratch folders, byte fixtures and runs of the built
// program with piped input.
#pragma once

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

void write_file(const std::string& path, const bytes& content);
bytes read_file(const std::string& path);
bool exists(const std::string& path);

// Every entry of a folder with its contents ("<dir>" for a folder), to show
// that a run created, changed or removed nothing, or exactly what it did.
std::map<std::string, bytes> snapshot(const std::string& dir);

// A scan parameter file of 64 bytes with the geometry at offsets 30 and 34.
bytes param_file(std::int16_t points, std::int16_t lines);
// Samples as the scan files store them: high byte first.
bytes sample_bytes(const std::vector<std::uint16_t>& samples);
std::vector<std::uint16_t> samples_of(const bytes& b);

struct run_result {
  int status;  // the exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
};

struct run_options {
  std::vector<std::string> args;
  long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, SIGXFSZ ignored; -1: none
  std::vector<std::string> env;  // NAME=value added to the environment
  std::vector<std::string> wrapper;  // a command the converter runs under, such as valgrind
};

// Runs the built converter in `dir` with `input` on standard input.
run_result run_program(const std::string& dir, const std::string& input, const run_options& opts = {});

// The environment that preloads the fault shim with these FAULT_* settings.
std::vector<std::string> fault_env(const std::vector<std::string>& settings);

std::string str(const bytes& b);
bytes of(const std::string& s);

}  // namespace test
