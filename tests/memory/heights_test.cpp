// Heights onto 16 bits: a scan's stored values, taken back from its heights,
// map as pass 2 maps the plane (floats, whole counts, and stored values that
// fall as the heights rise); other heights in double precision by the same
// rule; rows turned the bottom row first.
#include "memory/heights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "scan_files.h"

namespace {

std::vector<std::uint16_t> image_of(const std::vector<double>& h, int points, int lines,
                                    stm2bmp::stored_values stored = {}) {
  const stm2bmp::height_mapping m = stm2bmp::survey_heights(h.data(), h.size(), stored);
  std::vector<std::uint8_t> bytes(2 * h.size());
  stm2bmp::map_heights_to_image(h.data(), points, lines, m, bytes.data());
  std::vector<std::uint16_t> q;
  for (std::size_t i = 0; i < h.size(); ++i) q.push_back(stm2bmp::sample_at(bytes.data() + 2 * i));
  return q;
}

// The top row first again, of an image of rows of 3.
std::vector<std::uint16_t> turned(const std::vector<std::uint16_t>& q) { return {q[3], q[4], q[5], q[0], q[1], q[2]}; }

TEST(heights, of_stored_values_map_as_the_plane_does_ties_included) {
  // Stored 0, 1 and 2, taken back from heights of 1e-10 / 3 each: 1 lies at
  // 32767.5 exactly, which pass 2's rule rounds up.
  const double scale = 1e-10 / 3;
  const std::vector<double> stored = {0, 1, 2, 1, NAN, 2};
  std::vector<double> h;
  for (const double z : stored) h.push_back(z * scale);
  for (const bool whole : {false, true}) {
    const std::vector<std::uint16_t> q = turned(image_of(h, 3, 2, {scale, whole}));
    EXPECT_EQ(q, (std::vector<std::uint16_t>{0, 32768, 65535, 32768, 0, 65535})) << whole;
  }
  // Falling as the heights rise: the highest stored value (the lowest
  // height) is 0.
  std::vector<double> falling;
  for (const double z : stored) falling.push_back(-z * scale);
  EXPECT_EQ(turned(image_of(falling, 3, 2, {-scale, true})),
            (std::vector<std::uint16_t>{65535, 32768, 0, 32768, 0, 0}));
}

TEST(heights, of_an_array_map_in_double_precision_the_bottom_row_first) {
  const std::vector<double> h = {-1, 0, 1, 3, INFINITY, 1.0e-300};
  const std::vector<std::uint16_t> q = image_of(h, 3, 2);
  // The bottom row (3, inf, ~0) first: (h + 1) x 65535 / 4, half up.
  EXPECT_EQ(q, (std::vector<std::uint16_t>{65535, 0, 16384, 0, 16384, 32768}));
}

TEST(heights, of_one_value_are_all_zero) {
  const std::vector<double> h(6, 2.5);
  EXPECT_EQ(image_of(h, 3, 2), std::vector<std::uint16_t>(6, 0));
  EXPECT_EQ(image_of(h, 3, 2, {0.5, false}), std::vector<std::uint16_t>(6, 0));
}

TEST(heights, span_the_steps_their_mapping_says_without_a_pass) {
  // A table of heights: plain with holes, a tiny span, huge values, one
  // value; a scan's floats rising and falling, and whole counts.
  struct case_ {
    std::vector<double> h;
    stm2bmp::stored_values stored;
  };
  std::vector<case_> cases;
  std::mt19937 random(9);
  std::uniform_real_distribution<double> any(-1, 1);
  for (const double scale : {1e-9, 3e-300, 1e290, 1.0}) {
    std::vector<double> h;
    for (int i = 0; i < 999; ++i) h.push_back(scale * any(random));
    h[17] = NAN;
    h[400] = -INFINITY;
    cases.push_back({h, {}});
  }
  cases.push_back({std::vector<double>(12, 0.7), {}});
  for (const double scale : {1e-10 / 3, -2.5e-11}) {
    std::vector<double> floats, counts;
    for (int i = 0; i < 999; ++i) {
      const double z = 1e6 * any(random);
      floats.push_back(static_cast<double>(static_cast<float>(z)) * scale);
      counts.push_back(std::nearbyint(z) * scale);
    }
    cases.push_back({floats, {scale, false, 0}});
    cases.push_back({counts, {scale, true, 0}});
  }
  for (const case_& c : cases) {
    const stm2bmp::height_mapping m = stm2bmp::survey_heights(c.h.data(), c.h.size(), c.stored);
    const std::optional<stm2bmp::height_range> said = stm2bmp::height_rows(m).steps();
    ASSERT_TRUE(said.has_value());
    const std::vector<std::uint16_t> q = image_of(c.h, static_cast<int>(c.h.size()) / 3, 3, c.stored);
    EXPECT_EQ(said->min, *std::min_element(q.begin(), q.end())) << m.lo << " " << m.hi;
    EXPECT_EQ(said->max, *std::max_element(q.begin(), q.end())) << m.lo << " " << m.hi;
  }
  // A span that 65535 times overflows is left to the pass.
  const std::vector<double> wide = {-1.7e308, 1.7e308};
  EXPECT_FALSE(stm2bmp::height_rows(stm2bmp::survey_heights(wide.data(), wide.size())).steps());
}

}  // namespace
