// The range, Sq and Sa of heights from their counts, against the plain
// sums over the heights themselves.
#include "report/heights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(heights, the_survey_from_counts_is_the_survey_of_the_heights) {
  const std::vector<std::vector<std::uint16_t>> cases = {
      {5}, {0, 65535}, {10, 10, 10, 13}, {100, 200, 300, 400, 65000, 7}, {1, 2, 2, 3, 3, 3, 4, 4, 4, 4}};
  for (const auto& z : cases) {
    stm2bmp::histogram counts(65536);
    stm2bmp::height_range r{65535, 0};
    double sum = 0;
    for (const std::uint16_t v : z) {
      ++counts[v];
      r.min = std::min(r.min, v);
      r.max = std::max(r.max, v);
      sum += v;
    }
    const double mean = sum / static_cast<double>(z.size());
    double squares = 0, sizes = 0;
    for (const std::uint16_t v : z) {
      squares += (v - mean) * (v - mean);
      sizes += std::fabs(v - mean);
    }
    const stm2bmp::height_survey s = stm2bmp::survey_heights(counts, r);
    EXPECT_EQ(s.range, r.max - r.min);
    EXPECT_NEAR(s.sq, std::sqrt(squares / static_cast<double>(z.size())), 1e-9);
    EXPECT_NEAR(s.sa, sizes / static_cast<double>(z.size()), 1e-9);
  }
  const stm2bmp::height_survey none = stm2bmp::survey_heights(stm2bmp::histogram(65536), {0, 0});
  EXPECT_EQ(none.sq, 0);
  EXPECT_EQ(none.sa, 0);
}
