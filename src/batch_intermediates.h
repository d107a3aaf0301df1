// level.bin and temp.bin of a batch whose conversions run side by side.
//
// One after the other, each conversion of a pair (or of a scan file whose
// intermediates are kept) empties and writes level.bin and temp.bin, so a
// batch leaves in each what the last conversion to open it wrote, all of it
// or as far as that conversion came. Side by side, each writes them unnamed
// and holds them; of each, the file of the latest conversion in the batch's
// order that opened it is kept (the others are closed as soon as a later
// one is known, so memory and descriptors stay bounded), and at the end it
// is written under its name, through the opens every run makes.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "conversion.h"
#include "io/file_reader.h"
#include "io/safe_open.h"

namespace stm2bmp {

class latest_intermediates {
 public:
  // What conversion `job` held, once it is done.
  void offer(std::size_t job, held_intermediates&& held);

  // Whether some conversion opened level.bin (`temp` false) or temp.bin.
  bool any(bool temp) const { return (temp ? temp_ : level_).file.has_value(); }
  // Writes the one kept as `name`, which may be none of `keep`; throws
  // open_failure or run_error as the conversion's own open and writes would.
  void leave(bool temp, const std::string& name, std::span<const file_id> keep);

 private:
  struct kept {
    std::size_t job = 0;
    std::optional<file_reader> file;
  };
  std::mutex mutex_;
  kept level_, temp_;
};

}  // namespace stm2bmp
