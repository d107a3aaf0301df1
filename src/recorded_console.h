// A conversion's console when it runs beside others in a batch: what it
// prints and reports is kept, in its order, and said on the batch's console
// once every conversion before it has had its say, so that a batch on many
// cores says what it says on one, byte for byte. Its progress line shows
// only while it is the earliest conversion not yet said.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"

namespace stm2bmp {

class recorded_console;

// The batch's console, shared by the conversions beside one another.
class shared_console {
 public:
  explicit shared_console(console& con) : con_(con) {}
  shared_console(const shared_console&) = delete;
  shared_console& operator=(const shared_console&) = delete;

 private:
  friend class recorded_console;
  console& con_;
  std::mutex mutex_;  // guards what follows, and each recorded console's progress
  std::size_t front_ = 0;  // the earliest conversion not yet said
  std::map<std::size_t, recorded_console*> running_;  // by their place in the batch
};

class recorded_console : public console {
 public:
  // The console of the `job`-th conversion of the batch.
  recorded_console(shared_console& shared, std::size_t job);
  ~recorded_console() override;
  recorded_console(const recorded_console&) = delete;
  recorded_console& operator=(const recorded_console&) = delete;

  void print(std::string_view text) override { kept_.push_back({false, std::string(text)}); }
  void report(std::string_view text) override { kept_.push_back({true, std::string(text)}); }
  bool out_is_terminal() const override { return shared_.con_.out_is_terminal(); }
  bool err_is_terminal() const override { return shared_.con_.err_is_terminal(); }
  void show_progress(std::string_view line) override;
  void clear_progress() override;

  // Says on the batch's console all it kept, as it was said; every
  // conversion before this one has had its say, and the next one is the
  // earliest from here on: its progress line, if it has one, shows at once.
  void say();

 private:
  struct said {
    bool report;  // else printed
    std::string text;
  };
  shared_console& shared_;
  std::size_t job_;
  std::vector<said> kept_;
  std::string progress_;  // its progress line now; empty: none
  bool shown_ = false;    // on the screen
};

}  // namespace stm2bmp
