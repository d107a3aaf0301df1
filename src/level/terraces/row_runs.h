// What a row tells by itself, before any region: where its samples join
// their neighbours along the row and the one above, which lie on a step
// (sharp, spread over a few samples, or across the rows), are clipped or
// beside a break, and so its runs and their sums. No region is touched, so
// that rows may be read so on a few threads while the regions go on in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "level/creep.h"
#include "level/terraces/joins.h"
#include "level/terraces/parts.h"
#include "simd.h"

namespace stm2bmp::terraces {

// What the reading of one row needs beside its findings, one a thread.
struct row_scratch {
  explicit row_scratch(std::size_t points)
      : joined(points), on_step(points), step_bits(points / 64 + 2), joined_bits(points / 64 + 2), sums_of_six(points) {}
  std::vector<std::uint8_t> joined, on_step;
  std::vector<std::uint64_t> step_bits, joined_bits;
  std::vector<std::int32_t> sums_of_six, pair;
  std::vector<moments> sums;  // of each run of the row
  row_median median;
};

// Any bit from `from` to `to` - 1 (from < to) is set. Inline: between
// bunched steps it is asked for every overlap of two runs, most within a
// word.
inline bool any_bit(const std::uint64_t* words, std::size_t from, std::size_t to) {
  constexpr std::uint64_t all = ~std::uint64_t{0};
  std::size_t i = from / 64;
  std::uint64_t w = words[i] & (all << (from % 64));
  for (const std::size_t last = (to - 1) / 64; i < last; w = words[++i])
    if (w != 0) return true;
  return (w & (all >> (63 - (to - 1) % 64))) != 0;
}

// Reads row y of `rows`, which holds it and the reach rows above, into a
// row's findings, with the columns of `band` taking part: one a thread.
class row_reader {
 public:
  row_reader(std::size_t points, const joins& j, column_range band, kernels use)
      : points_(points), j_(j), band_(band), use_(use), scratch_(points) {}
  void read(const row_ring& rows, std::int32_t y, row_findings& f);

 private:
  std::size_t points_;
  joins j_;
  column_range band_;
  kernels use_;
  row_scratch scratch_;
};

}  // namespace stm2bmp::terraces
