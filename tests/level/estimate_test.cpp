// Plane, rows and none: what each takes off a surface made to show it.
#include "level/estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "level/levelling.h"
#include "support.h"

using stm2bmp::kernels;
using stm2bmp::level_method;
using stm2bmp::level_request;
using test::level;
using test::level_with;
using test::lattice;
using test::spread;

// A tilted plane under a lattice comes out flat: only the lattice is left,
// give or take the rounding, and the lowest height is 0.
TEST(estimate, plane_takes_out_an_exact_plane) {
  constexpr int points = 37, lines = 23;
  const std::vector<std::uint16_t> image = test::tilted_lattice(points, lines, 9000, 150, -90);
  for (const std::size_t buffer : {std::size_t{3}, stm2bmp::default_buffer_size}) {
    const auto out = level_with(level_method::plane, image, points, lines, buffer);
    const auto [lo, hi] = spread(out.samples);
    EXPECT_EQ(lo, 0);
    EXPECT_LE(hi, 40 + 2) << "the lattice's own spread, plus rounding";
    EXPECT_EQ(out.report.clamped, 0);
  }
}

// Scan lines offset from each other at random, on a tilted lattice: rows
// aligns them away.
TEST(estimate, rows_aligns_offset_scan_lines) {
  constexpr int points = 40, lines = 30;
  std::mt19937 rng(11);
  std::vector<std::uint16_t> image;
  for (int y = 0; y < lines; ++y) {
    const int offset = static_cast<int>(rng() % 3000);
    for (int x = 0; x < points; ++x)
      image.push_back(static_cast<std::uint16_t>(20000 + offset + 60 * x + 45 * y + lattice(x, y)));
  }
  const auto [lo, hi] = spread(level_with(level_method::rows, image, points, lines).samples);
  EXPECT_EQ(lo, 0);
  EXPECT_LE(hi, 2 * 40) << "the lattice's spread, and as much again as its median varies from row to row";
  const auto [plane_lo, plane_hi] = spread(level_with(level_method::plane, image, points, lines).samples);
  EXPECT_GT(plane_hi, 1000) << "a plane alone cannot align them";
}

TEST(estimate, none_gives_the_heights_less_the_lowest) {
  const std::vector<std::uint16_t> image = {500, 65535, 300, 301, 9000, 300};
  const auto out = level_with(level_method::none, image, 3, 2);
  EXPECT_EQ(out.samples, (std::vector<std::uint16_t>{200, 65235, 0, 1, 8700, 0}));
}

// Row medians far apart leave heights more than 65535 apart: the highest
// are clamped, and counted.
TEST(estimate, heights_past_65535_are_clamped_and_counted) {
  const auto out = level_with(level_method::rows, {0, 0, 65535, 65535, 65535, 0}, 3, 2);
  // The plane has no tilt along the rows; less the medians 0 and 65535:
  // 0 0 65535 / 0 0 -65535, shifted: 65535 65535 131070 (clamped) / 65535
  // 65535 0.
  EXPECT_EQ(out.samples, (std::vector<std::uint16_t>{65535, 65535, 65535, 65535, 65535, 0}));
  EXPECT_EQ(out.report.clamped, 1);
}

// A tilt along the rows under line jitter and noise: the medians of the
// rows with the plane's tilt taken off first align the lines; those of the
// tilted rows follow the few samples in their middle, which the noise moves
// by about a sample's tilt from row to row.
TEST(estimate, rows_take_their_medians_after_the_tilt) {
  constexpr int points = 200, lines = 60;
  std::mt19937 rng(3);
  std::vector<std::uint16_t> image;
  for (int y = 0; y < lines; ++y) {
    const int offset = static_cast<int>(rng() % 2000);
    for (int x = 0; x < points; ++x)
      image.push_back(static_cast<std::uint16_t>(10000 + offset + 40 * x + static_cast<int>(rng() % 400)));
  }
  const auto out = level_with(level_method::rows, image, points, lines).samples;
  // What is left of each line is its noise, whose mean varies by about 8
  // from line to line (115 / sqrt(200)); the medians of the tilted rows
  // would leave several times that.
  std::vector<double> means;
  for (int y = 0; y < lines; ++y)
    means.push_back(std::accumulate(out.begin() + y * points, out.begin() + (y + 1) * points, 0.0) / points);
  const auto [lo, hi] = std::minmax_element(means.begin(), means.end());
  EXPECT_LE(*hi - *lo, 60) << "the lines' means agree within their noise";
}
