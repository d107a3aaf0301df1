// level.bin and temp.bin of a batch whose conversions run side by side.
//
// One after the other, each conversion of a pair (or of a scan file whose
// intermediates are kept) empties and writes level.bin and temp.bin, so a
// batch leaves in each what the last conversion to open it wrote, all of it
// or as far as that conversion came. Side by side, each thread of the batch
// has an unnamed level.bin and temp.bin of its own, which each conversion it
// runs writes again from the start if it opens them: the latest conversion
// in the batch's order to open each is known as the conversions end, its
// thread's file still holds what it wrote (a later conversion of that
// thread to open it would be later still), and at the end that file is
// written under its name, through the opens every run makes. Memory and
// descriptors stay at two files a thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "conversion.h"
#include "io/safe_open.h"

namespace stm2bmp {

class latest_intermediates {
 public:
  // Conversion `job` has run on the thread whose files `held` are, and
  // opened what `held` says it opened.
  void ran(std::size_t job, const held_intermediates& held);

  // Whether some conversion opened level.bin (`temp` false) or temp.bin.
  bool any(bool temp) const { return (temp ? temp_ : level_).held != nullptr; }
  // Writes the latest as `name`, which may be none of `keep`; throws
  // open_failure or run_error as the conversion's own open and writes would.
  void leave(bool temp, const std::string& name, std::span<const file_id> keep);

 private:
  struct latest {
    std::size_t job = 0;
    const held_intermediates* held = nullptr;  // none opened yet
  };
  std::mutex mutex_;
  latest level_, temp_;
};

}  // namespace stm2bmp
