// --level poly: a polynomial of the degree asked for comes out flat, one of
// a higher degree does not, and images too small for the degree take the
// highest their grid allows.
#include "level/poly.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "level/levelling.h"
#include "support.h"

using stm2bmp::kernels;
using stm2bmp::level_method;
using test::lattice;
using test::spread;

namespace {

// Levels `image` by poly:degree with both kernels, which must agree; the
// samples of "level.bin".
std::vector<std::uint16_t> level_poly(const std::vector<std::uint16_t>& image, int points, int lines,
                                      std::int32_t degree) {
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  test::write_file("tz", test::sample_bytes(image));
  stm2bmp::level_request request{level_method::poly, kernels::plain};
  request.degree = degree;
  test::level(0, points, lines, request);
  const auto plain = test::read_file("level.bin");
  request.use = kernels::best;
  test::level(0, points, lines, request);
  EXPECT_TRUE(test::read_file("level.bin") == plain) << "the kernels differ";
  return test::samples_of(test::read_file("level.bin"));
}

// A background of every product t^i s^j with i, j <= degree, in the scaled
// coordinates t and s of [-1, 1], under the small lattice.
std::vector<std::uint16_t> bowed(int points, int lines, int degree, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<double> c;
  for (int k = 0; k < (degree + 1) * (degree + 1); ++k) c.push_back(static_cast<double>(rng() % 2001) - 1000.0);
  std::vector<std::uint16_t> image;
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < points; ++x) {
      const double t = (2.0 * x - (points - 1)) / (points - 1), s = (2.0 * y - (lines - 1)) / (lines - 1);
      double z = 30000;
      for (int i = 0; i <= degree; ++i)
        for (int j = 0; j <= degree; ++j) z += c[static_cast<std::size_t>(i * (degree + 1) + j)] * std::pow(t, i) * std::pow(s, j);
      image.push_back(static_cast<std::uint16_t>(std::lround(z) + lattice(x, y)));
    }
  return image;
}

}  // namespace

TEST(poly, takes_out_a_polynomial_of_its_degree_and_no_more) {
  struct shape {
    int points, lines;
  };
  for (const shape s : {shape{37, 23}, shape{64, 11}, shape{12, 40}}) {
    for (int degree = 1; degree <= 5; ++degree) {
      SCOPED_TRACE(testing::Message() << s.points << " x " << s.lines << ", degree " << degree);
      const auto image = bowed(s.points, s.lines, degree, static_cast<std::uint32_t>(degree * 100 + s.points));
      const auto [lo, hi] = spread(level_poly(image, s.points, s.lines, degree));
      EXPECT_EQ(lo, 0);
      EXPECT_LE(hi, 40 + 4) << "the lattice's spread, its own fit and the rounding";
      const auto [under_lo, under_hi] = spread(level_poly(image, s.points, s.lines, degree - 1 > 0 ? degree - 1 : 1));
      if (degree > 1) {
        EXPECT_GT(under_hi, 100) << "a lower degree cannot follow it";
      }
    }
  }
}

// The grid of 3 x 2 samples holds no more than the six products t^i s^j
// with i <= 2 and j <= 1: poly:5 fits any such image exactly.
TEST(poly, a_small_image_takes_the_highest_degree_its_grid_allows) {
  std::mt19937 rng(5);
  struct shape {
    int points, lines;
  };
  for (const shape s : {shape{3, 2}, shape{1, 2}, shape{1, 6}, shape{2, 2}, shape{6, 4}}) {
    SCOPED_TRACE(testing::Message() << s.points << " x " << s.lines);
    std::vector<std::uint16_t> image;
    for (int i = 0; i < s.points * s.lines; ++i) image.push_back(static_cast<std::uint16_t>(1000 + rng() % 50000));
    const auto out = level_poly(image, s.points, s.lines, 5);
    for (const std::uint16_t v : out) EXPECT_LE(v, 1) << "the polynomial passes through every sample";
  }
}
