// The search for creep at the ends of the lines, on rows made here: a noisy
// tilted lattice with steps that wander from row to row, and a bend shared
// by every row at one end or none.
#include "level/creep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

struct rows_case {
  const char* what;
  std::size_t points, rows;
  double start, end;  // creep at each end: the bend at the first sample
  double noise;
  std::size_t first_least, first_most;  // where the band of columns taking part may begin
  std::size_t end_least, end_most;      // and end (counted from the row's end)
  double decay = 15;                    // samples over which creep falls by e
};

stm2bmp::column_range search(const rows_case& c) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal(0, c.noise);
  std::uniform_real_distribution<double> where(0, static_cast<double>(c.points));
  stm2bmp::creep_search creep(c.points);
  std::vector<std::uint16_t> row(c.points);
  for (std::size_t y = 0; y < c.rows; ++y) {
    const double step = where(rng);
    for (std::size_t x = 0; x < c.points; ++x) {
      const double from_end = static_cast<double>(c.points - 1 - x);
      const double h = 20000 + 3.0 * static_cast<double>(x) + (static_cast<double>(x) > step ? 700 : 0) +
                       60 * std::cos(0.7 * static_cast<double>(x + 3 * y)) + c.start * std::exp(-static_cast<double>(x) / c.decay) +
                       c.end * std::exp(-from_end / c.decay) + normal(rng);
      row[x] = static_cast<std::uint16_t>(std::lround(h));
    }
    creep.add(row.data());
  }
  return creep.band();
}

}  // namespace

// A bend every row shares at an end is left out, as far as it stands above
// the noise and a little farther; noise, wandering steps and a lattice are
// not taken for one, nor is a bend in too few rows, nor one on rows too
// short to have a middle to measure it by, nor bends that would take half
// the row.
TEST(creep, a_bend_every_row_shares_at_an_end_is_left_out) {
  const rows_case cases[] = {
      {"creep at the starts", 512, 128, 600, 0, 25, 40, 80, 0, 0},
      {"creep downwards at the starts", 512, 128, -600, 0, 25, 40, 80, 0, 0},
      {"creep at the ends", 512, 128, 0, 400, 25, 0, 0, 35, 75},
      {"no creep", 512, 128, 0, 0, 25, 0, 0, 0, 0},
      {"no creep, no noise", 512, 128, 0, 0, 0, 0, 0, 0, 0},
      {"creep in too few rows", 512, 15, 600, 0, 25, 0, 0, 0, 0},
      {"rows too short", 40, 128, 600, 0, 25, 0, 0, 0, 0},
      {"short rows bent at both ends", 48, 128, 3000, 3000, 25, 0, 0, 0, 0, 4},
  };
  for (const rows_case& c : cases) {
    SCOPED_TRACE(c.what);
    const stm2bmp::column_range band = search(c);
    EXPECT_GE(band.first, c.first_least);
    EXPECT_LE(band.first, c.first_most);
    EXPECT_GE(c.points - band.end, c.end_least);
    EXPECT_LE(c.points - band.end, c.end_most);
  }
}
