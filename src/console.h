// The console of a run: text out at once, a line in, a key in.
//
// From a terminal, a line is read with the terminal's own editing (canonical
// mode: echo, Backspace), and a key is taken the moment it is pressed
// (non-canonical mode, terminal echo off) and echoed by the program. From a
// pipe or a file, a line is the bytes up to the line feed and a key is the next
// byte, echoed likewise, so piped answers give the transcript a person sees,
// minus the typed line. The terminal's modes are restored on every way out of
// a key read, Ctrl-C and SIGTERM included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "progress.h"

namespace stm2bmp {

class console {
 public:
  console(int in_fd = 0, int out_fd = 1, int err_fd = 2);
  // A console whose input is `answers` and nothing more, as if piped in.
  static console scripted(std::string answers, int out_fd = 1, int err_fd = 2);

  // Standard output, written at once, so a prompt shows before its answer.
  void print(std::string_view text);
  // One line on standard error, started on a fresh line of the screen.
  void report(std::string_view text);

  // The next line, without its line feed and without one carriage return
  // before it. False if input ended before any byte of a line; a last line
  // without a line feed still counts.
  bool read_line(std::string& line);
  // The next key, echoed on standard output. False if input ended.
  bool read_key(char& key);

  // Standard error is a terminal, where a progress line can be drawn.
  bool err_is_terminal() const;
  // Raw text on standard error, for the progress line alone.
  void draw(std::string_view text);

 private:
  bool next_byte(char& byte);
  bool read_key_from_terminal(char& key);

  int in_fd_;
  int out_fd_;
  int err_fd_;
  bool at_line_start_ = true;  // standard output ends in a line break
  std::string pending_;  // input read ahead and not yet taken
  std::size_t next_ = 0;
};

// A progress line on standard error for the stages of a long conversion:
// "levelling  42%", drawn when a stage starts, redrawn at most ten times a
// second and erased when it ends, so the transcript on standard output reads
// as it would without it. An inactive one draws nothing.
class progress_line : public progress {
 public:
  progress_line(console& con, bool active) : con_(active ? &con : nullptr) {}

  void start(std::string_view stage, std::int64_t total) override;
  void update(std::int64_t done) override {
    if (con_ != nullptr) redraw(done, false);
  }
  void finish() override;

 private:
  void redraw(std::int64_t done, bool now);

  console* con_ = nullptr;
  std::string stage_;
  std::int64_t total_ = 1;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace stm2bmp
