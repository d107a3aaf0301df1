// How far a long stage has come. A stage reports to it; what is shown of
// that, if anything, is for the caller to decide (the console draws a
// progress line on a terminal). The base class shows nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace stm2bmp {

class progress {
 public:
  virtual ~progress() = default;
  // A stage of `total` steps begins.
  virtual void start(std::string_view stage, std::int64_t total) { (void)stage, (void)total; }
  // `done` of its steps are behind it. Called often: keep it cheap.
  virtual void update(std::int64_t done) { (void)done; }
  // The stage is over.
  virtual void finish() {}
};

// A stage that nobody watches reports here.
inline progress& no_progress() {
  static progress silent;
  return silent;
}

}  // namespace stm2bmp
