// Creep: at the start of every line the piezo is still settling after the
// flyback, and for a few tens of samples the heights bend the same way in
// every row (on a backward image, or a scan that settles at its far end,
// at the line's end). No step cuts that bend off its terrace, so the
// terraces' fit leaves those columns out.
//
// Found on a sample of the scan's rows: for each column near either end,
// and for a few spread over the middle, the median over the rows of the
// rise over `span` samples. Noise, steps and adsorbates differ from row to
// row and leave a column's median where the middle's lie; a lattice moves
// the middle's as much as the ends'. A bend shared by every row stands out
// at a band of columns from the end on: beyond six times the spread of the
// middle's medians about their own median, all on one side. The columns
// that band's rises touch, and `span` more for the tail that is too small
// to tell, take no part.
//
// Memory: a rise for each of at most 192 columns of each row of the sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stm2bmp {

// Columns first to end - 1 of every row.
struct column_range {
  std::size_t first, end;
};

class creep_search {
 public:
  explicit creep_search(std::size_t points);

  // One row of the sample: `points` samples.
  void add(const std::uint16_t* row);

  // The columns that take part: all but the bands that creep bends.
  column_range band() const;

 private:
  static constexpr std::size_t span = 8;  // samples: about a lattice period
  static constexpr std::size_t most_at_an_end = 64, most_in_the_middle = 64;

  std::vector<std::int32_t> medians() const;
  std::size_t bent(const std::vector<std::int32_t>& medians, std::size_t from, std::ptrdiff_t way,
                   std::int32_t centre, std::int32_t limit) const;

  std::size_t points_;
  std::size_t at_an_end_ = 0;        // columns watched at each end
  std::vector<std::size_t> watched_;  // the first ones, the middle ones, the last ones
  std::vector<std::int32_t> rises_;   // a row's rises, at the watched columns, row after row
};

}  // namespace stm2bmp
