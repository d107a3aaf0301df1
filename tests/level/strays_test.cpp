// The filter of strays on single rows: a bump on a predicted terrace is
// dropped with a sample beside it, and nothing else; the plain and the wide
// kernels mark the same samples.
#include "level/strays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using stm2bmp::kernels;
using stm2bmp::run_prediction;
using stm2bmp::stray_filter;

constexpr std::size_t points = 600;

// A row of two terraces (runs 0-299 and 300-599) on a tilt of 2 a sample,
// with noise of `sigma` and, from `from` to `to`, a bump of `height`.
struct test_row {
  std::vector<std::uint16_t> z;
  std::vector<run_prediction> runs;
};

test_row make_row(double height, std::size_t from, std::size_t to, unsigned seed, double sigma = 20) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, sigma);
  test_row t;
  for (std::size_t x = 0; x < points; ++x) {
    double v = 20000 + 2.0 * static_cast<double>(x) + (x >= 300 ? 700 : 0) + (sigma > 0 ? noise(random) : 0);
    if (x >= from && x < to) v += height * std::sin(3.14159265 * static_cast<double>(x - from) / static_cast<double>(to - from));
    t.z.push_back(static_cast<std::uint16_t>(std::lround(v)));
  }
  for (const std::int32_t a : {0, 300}) {
    run_prediction p;
    p.a = a;
    p.b = a + 300;
    p.predicted = true;
    p.at_a = 20000 + 2.0 * a + (a >= 300 ? 700 : 0) + 15;  // the row above's level, 15 off: the row's shift
    p.slope = 2;
    for (std::int32_t x = p.a; x < p.b; ++x) p.sum += t.z[static_cast<std::size_t>(x)];
    t.runs.push_back(p);
  }
  return t;
}

std::vector<std::uint8_t> kept(const test_row& t, kernels use, bool* dropped) {
  stray_filter filter(points, use);
  std::vector<std::int32_t> sums(points);
  stray_filter::window_sums(t.z.data(), points, sums.data(), use);
  *dropped = filter.mark(t.z.data(), sums.data(), t.runs);
  return {filter.keep(), filter.keep() + points};
}

}  // namespace

TEST(strays, a_bump_is_dropped_and_nothing_else) {
  const test_row t = make_row(400, 100, 120, 5);
  bool dropped = false;
  const auto keep = kept(t, kernels::best, &dropped);
  ASSERT_TRUE(dropped);
  std::size_t lost_elsewhere = 0;
  for (std::size_t x = 0; x < points; ++x) {
    if (x >= 104 && x < 116) {
      EXPECT_EQ(keep[x], 0) << "the bump's top at " << x << " takes part";
    }
    if (x < 90 || x >= 130) lost_elsewhere += keep[x] == 0 ? 1 : 0;
  }
  EXPECT_EQ(lost_elsewhere, 0u);
  bool plain_dropped = false;
  EXPECT_EQ(kept(t, kernels::plain, &plain_dropped), keep);
  EXPECT_TRUE(plain_dropped);
}

// The row's shift as a whole drops nothing, and noise only the odd sample
// of its tails (as many above as below); nor does a row whose runs have no
// level to go by.
TEST(strays, a_plain_row_keeps_its_samples) {
  bool dropped = true;
  kept(make_row(0, 0, 1, 9, 0), kernels::best, &dropped);
  EXPECT_FALSE(dropped);
  const auto keep = kept(make_row(0, 0, 1, 9), kernels::best, &dropped);
  EXPECT_LE(std::count(keep.begin(), keep.end(), 0), 12);  // 2 %
  test_row unknown = make_row(400, 100, 120, 9);
  for (run_prediction& p : unknown.runs) p.predicted = false;
  kept(unknown, kernels::best, &dropped);
  EXPECT_FALSE(dropped);
}

// The window sums a row's reader hands the filter: the 13 samples about
// each sample whose window fits the row, plainly and widely alike; a bump
// at the very end of a run (where the run cuts its windows) is dropped too.
TEST(strays, window_sums_and_a_bump_at_a_run_end) {
  const test_row t = make_row(400, 284, 300, 7);
  for (const kernels use : {kernels::plain, kernels::best}) {
    std::vector<std::int32_t> sums(points, -1);
    stray_filter::window_sums(t.z.data(), points, sums.data(), use);
    for (std::size_t x = 6; x + 6 < points; ++x) {
      std::int32_t want = 0;
      for (std::size_t k = x - 6; k <= x + 6; ++k) want += t.z[k];
      ASSERT_EQ(sums[x], want) << x;
    }
  }
  bool dropped = false;
  const auto keep = kept(t, kernels::best, &dropped);
  ASSERT_TRUE(dropped);
  for (std::size_t x = 292; x < 300; ++x) EXPECT_EQ(keep[x], 0) << "the bump at the run's end at " << x;
}
