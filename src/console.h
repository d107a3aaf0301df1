// The console of a run: text out at once, a line in, a key in.
//
// From a terminal, a line is read with the terminal's own editing (canonical
// mode: echo, Backspace), and a key is taken the moment it is pressed
// (non-canonical mode, terminal echo off) and echoed by the program; a key
// that sends several bytes (an arrow key, a non-ASCII letter) is one key, and
// a control byte is echoed as ^X text. From a pipe or a file, a line is the
// bytes up to the line feed and a key is the next byte, echoed as it is, so
// piped answers give the transcript a person sees, minus the typed line.
//
// The terminal's modes are restored on every way out of a key read: Ctrl-C,
// Ctrl-\, SIGTERM and SIGHUP end the process with the signal's own status;
// Ctrl-Z gives the terminal back while the process is stopped, and on fg the
// key mode is taken again and the prompt shown again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "progress.h"

namespace stm2bmp {

class console {
 public:
  console(int in_fd = 0, int out_fd = 1, int err_fd = 2);
  // A conversion beside others speaks through a console of its own that
  // keeps what it says for later (recorded_console.h).
  virtual ~console() = default;

  // Standard output, written at once, so a prompt shows before its answer.
  // Output that cannot be written (a closed pipe) is dropped: the
  // conversion is the job, the transcript secondary.
  virtual void print(std::string_view text);
  // One line on standard error, started on a fresh line of the screen.
  virtual void report(std::string_view text);

  enum class line_result { line, ended, too_long };
  // The next line, without its line feed and without one carriage return
  // before it. `ended` if input ended before any byte of a line (a last line
  // without a line feed still counts); `too_long` once the line passes
  // `limit` bytes, without reading the rest of it.
  line_result read_line(std::string& line, std::size_t limit = 4096);
  // The next key, echoed on standard output. False if input ended.
  bool read_key(std::string& key);

  virtual bool out_is_terminal() const;
  // Standard error is a terminal, where a progress line can be drawn.
  virtual bool err_is_terminal() const;

  // The progress line on standard error, cut to the terminal's width, and
  // its erasure. Any other output erases it first.
  virtual void show_progress(std::string_view line);
  virtual void clear_progress();

 private:
  bool next_byte(char& byte);
  bool byte_soon(char& byte);
  bool read_key_from_terminal(std::string& key);
  void rest_of_key(std::string& key);
  std::string echo_of(const std::string& key) const;

  int in_fd_;
  int out_fd_;
  int err_fd_;
  bool at_line_start_ = true;  // standard output ends in a line break
  std::string line_tail_;      // what standard output shows on its last line
  bool progress_shown_ = false;
  std::string pending_;  // input read ahead and not yet taken
  std::size_t next_ = 0;
};

// The program's arguments after its name, as UTF-8: on Windows taken from
// the UTF-16 command line, whatever the code page.
std::vector<std::string> program_arguments(int argc, char** argv);

// A progress line on standard error for the stages of a long conversion:
// "levelling  42%", drawn when a stage starts, redrawn at most ten times a
// second and erased when it ends, so the transcript on standard output reads
// as it would without it. An inactive one draws nothing.
class progress_line : public progress {
 public:
  // `prefix` goes before each stage, such as "scan 2 of 5: ".
  progress_line(console& con, bool active, std::string prefix = {})
      : con_(active ? &con : nullptr), prefix_(std::move(prefix)) {}
  ~progress_line() override { finish(); }  // an early end of the run erases it too
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;

  void start(std::string_view stage, std::int64_t total) override;
  void update(std::int64_t done) override {
    if (con_ != nullptr) redraw(done, false);
  }
  void finish() override;

 private:
  void redraw(std::int64_t done, bool now);

  console* con_ = nullptr;
  std::string prefix_;
  std::string stage_;
  std::int64_t total_ = 1;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace stm2bmp
