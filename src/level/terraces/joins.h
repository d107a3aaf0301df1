// The thresholds of the joins, sampled from the image before the pass, and
// the medians of a row's differences that move them with the jitter.
#pragma once

#include <cstdint>
#include <vector>

#include "io/file_reader.h"
#include "level/creep.h"
#include "level/terraces/parts.h"
#include "scan_files.h"

namespace stm2bmp::terraces {

// The median of a row's sample of differences, as median_of finds it. Where
// they lie within a range of 16 times their count, as the differences of
// one row from the next mostly do, by counting them, by 16 values and then
// one by one: a selection of a few hundred values, twice a row, cost more
// than the rest of a row's bookkeeping.
class row_median {
 public:
  std::int32_t operator()(std::vector<std::int32_t>& v);
 private:
  std::vector<std::uint32_t> counts_, coarse_;
};

// The prevailing differences and their spread, from up to 64 pairs of rows
// spread over the image and up to 512 columns of each (see joins). The rows
// read go to `creep` as well.
joins measure_joins(file_reader& ipt, const geometry& g, creep_search& creep);

}  // namespace stm2bmp::terraces
