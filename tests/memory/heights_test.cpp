// Heights onto 16 bits: a scan's stored floats, taken back from its heights,
// map as pass 2 maps the plane; other heights in double precision by the
// same rule; rows turned the bottom row first.
#include "memory/heights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "formats/plane_passes.h"
#include "scan_files.h"

namespace {

std::vector<std::uint16_t> image_of(const std::vector<double>& h, int points, int lines, double scale) {
  const stm2bmp::height_mapping m = stm2bmp::survey_heights(h.data(), h.size(), scale);
  std::vector<std::uint8_t> bytes(2 * h.size());
  stm2bmp::map_heights_to_image(h.data(), points, lines, m, stm2bmp::kernels::best, bytes.data());
  std::vector<std::uint16_t> q;
  for (std::size_t i = 0; i < h.size(); ++i) q.push_back(stm2bmp::sample_at(bytes.data() + 2 * i));
  return q;
}

TEST(heights, of_stored_floats_map_as_the_plane_does_ties_included) {
  // Counts 0, 1 and 2: 1 lies at 32767.5 exactly, which rounds up from the
  // stored floats; from the heights (counts x 1e-10 m) in double precision
  // it would not, by a hair.
  const double scale = 1e-10 / 3;
  const std::vector<float> stored = {0, 1, 2, 1, NAN, 2};
  std::vector<double> h;
  for (const float z : stored) h.push_back(double{z} * scale);
  const std::vector<std::uint16_t> q = image_of(h, 3, 2, scale);
  // Pass 2's own mapping of the stored floats, row by row.
  std::vector<std::uint8_t> bytes(2 * stored.size());
  stm2bmp::mapper_for(stm2bmp::kernels::best)(stored.data(), stored.size(), 0, 2, bytes.data());
  const std::vector<std::uint16_t> rows_turned = {q[3], q[4], q[5], q[0], q[1], q[2]};  // top row first again
  for (std::size_t i = 0; i < stored.size(); ++i)
    EXPECT_EQ(rows_turned[i], stm2bmp::sample_at(bytes.data() + 2 * i)) << i;
  EXPECT_EQ(rows_turned[1], 32768);
  EXPECT_EQ(rows_turned[4], 0);  // not finite: the lowest
}

TEST(heights, of_an_array_map_in_double_precision_the_bottom_row_first) {
  const std::vector<double> h = {-1, 0, 1, 3, INFINITY, 1.0e-300};
  const std::vector<std::uint16_t> q = image_of(h, 3, 2, 0);
  // The bottom row (3, inf, ~0) first: (h + 1) x 65535 / 4, half up.
  EXPECT_EQ(q, (std::vector<std::uint16_t>{65535, 0, 16384, 0, 16384, 32768}));
}

TEST(heights, of_one_value_are_all_zero) {
  const std::vector<double> h(6, 2.5);
  EXPECT_EQ(image_of(h, 3, 2, 0), std::vector<std::uint16_t>(6, 0));
  EXPECT_EQ(image_of(h, 3, 2, 0.5), std::vector<std::uint16_t>(6, 0));
}

}  // namespace
