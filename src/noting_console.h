// A conversion's console that says all it is told on the console it stands
// before, and keeps the warnings (what is reported on standard error) for
// the table, without the label that names the conversion before each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console.h"

namespace stm2bmp {

class noting_console : public console {
 public:
  // `who`: the label before each warning, taken off what is kept.
  noting_console(console& con, std::string who) : con_(con), who_(std::move(who)) {}

  void print(std::string_view text) override { con_.print(text); }
  void report(std::string_view text) override {
    con_.report(text);
    noted_.emplace_back(text.substr(text.substr(0, who_.size()) == who_ ? who_.size() : 0));
  }
  bool out_is_terminal() const override { return con_.out_is_terminal(); }
  bool err_is_terminal() const override { return con_.err_is_terminal(); }
  void show_progress(std::string_view line) override { con_.show_progress(line); }
  void clear_progress() override { con_.clear_progress(); }

  const std::vector<std::string>& noted() const { return noted_; }

 private:
  console& con_;
  std::string who_;
  std::vector<std::string> noted_;
};

}  // namespace stm2bmp
