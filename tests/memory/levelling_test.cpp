// Levelling in memory: every method gives the bits of the scan image file's
// levelling, on one thread and on several; heights levelled as a scan file's
// are; samples that are not finite take no part and come out as they went
// in.
#include "memory/levelling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "../level/levelling.h"
#include "io/errors.h"
#include "memory/heights.h"
#include "scan_files.h"
#include "support.h"

namespace {

using stm2bmp::level_method;

// A scan with what every method has to take off: a tilt, a bow, line
// offsets, steps and noise.
std::vector<std::uint16_t> rough_image(int points, int lines, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, 30);
  std::vector<std::uint16_t> image;
  for (int y = 0; y < lines; ++y) {
    const double offset = noise(random) * 3;
    for (int x = 0; x < points; ++x) {
      const double bow = 0.02 * (x - points / 2.0) * (x - points / 2.0);
      const double step = x + y > points ? 900 : 0;
      const double z = 9000 + 40 * x + 25 * y + bow + step + offset + noise(random);
      image.push_back(static_cast<std::uint16_t>(std::clamp(z, 0.0, 65535.0)));
    }
  }
  return image;
}

std::vector<std::uint8_t> bytes_of(const std::vector<std::uint16_t>& samples) {
  const test::bytes b = test::sample_bytes(samples);
  return {b.begin(), b.end()};
}

struct method_case {
  level_method method;
  std::int32_t degree;
};

class same_bits : public ::testing::TestWithParam<method_case> {};

TEST_P(same_bits, as_the_scan_image_file) {
  const auto [method, degree] = GetParam();
  for (const bool fit : {false, true}) {
    for (const std::int64_t threads_from : {std::int64_t{1}, stm2bmp::file_writer::background_from}) {
      const int points = 97, lines = 83;
      const std::vector<std::uint16_t> image = rough_image(points, lines, 7);
      stm2bmp::level_request request{method, stm2bmp::kernels::best, false, threads_from};
      request.degree = degree;
      request.fit_span = fit;
      test::scratch_dir dir;
      test::in_dir here(dir.path());
      test::write_file("tz", test::sample_bytes(image));
      const stm2bmp::level_report on_disk = test::level(0, points, lines, request);
      const test::bytes file = test::read_file("level.bin");

      std::vector<std::uint8_t> out(file.size());
      const stm2bmp::level_report in_memory = stm2bmp::level_in_memory(bytes_of(image), points, lines, request, out);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin(), file.end()))
          << "fit " << fit << ", threads from " << threads_from;
      EXPECT_EQ(in_memory.span, on_disk.span);
      EXPECT_EQ(in_memory.lowest, on_disk.lowest);
      EXPECT_EQ(in_memory.written.min, on_disk.written.min);
      EXPECT_EQ(in_memory.written.max, on_disk.written.max);
      EXPECT_EQ(in_memory.chose, on_disk.chose);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(every_method, same_bits,
                         ::testing::Values(method_case{level_method::edges, 3}, method_case{level_method::plane, 3},
                                           method_case{level_method::rows, 3}, method_case{level_method::none, 3},
                                           method_case{level_method::terraces, 3}, method_case{level_method::poly, 1},
                                           method_case{level_method::poly, 5},
                                           method_case{level_method::automatic, 3}));

// Heights of a plane with a lattice on it, the top row first.
std::vector<double> tilted_heights(int points, int lines) {
  std::vector<double> h;
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < points; ++x) h.push_back(1e-9 * (0.3 * x - 0.2 * y) + 1e-11 * test::lattice(x, y));
  return h;
}

stm2bmp::level_request fitted(level_method method) {
  stm2bmp::level_request r{method};
  r.fit_span = true;
  return r;
}

TEST(level_heights, are_the_fitted_image_of_the_heights_in_the_unit_of_the_heights) {
  const int points = 64, lines = 40;
  const std::vector<double> h = tilted_heights(points, lines);
  std::vector<double> out(h.size());
  const auto done = stm2bmp::level_heights(h.data(), points, lines, fitted(level_method::plane), {}, out.data());
  EXPECT_EQ(done.masked, 0);
  EXPECT_EQ(done.rounds, 1);
  // The plane gone: what is left is the lattice, 0 to 40 steps of 1e-11.
  const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
  EXPECT_EQ(*lo, 0);
  EXPECT_NEAR(*hi, done.z_span, 1e-24);
  EXPECT_NEAR(done.z_span, 40e-11, 2e-12);
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < points; ++x)
      EXPECT_NEAR(out[static_cast<std::size_t>(y * points + x)] - out[0], 1e-11 * (test::lattice(x, y) - test::lattice(0, 0)),
                  1.5e-12)
          << x << "," << y;
}

// The least-squares plane of the finite heights alone, taken off.
std::vector<double> plane_off(const std::vector<double>& h, int points, int lines) {
  double s[3][4] = {};
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < points; ++x) {
      const double z = h[static_cast<std::size_t>(y * points + x)];
      if (!std::isfinite(z)) continue;
      const double v[3] = {1.0, double(x), double(y)};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) s[i][j] += v[i] * v[j];
        s[i][3] += v[i] * z;
      }
    }
  for (int i = 0; i < 3; ++i)  // Gauss-Jordan on the normal equations
    for (int k = 0; k < 3; ++k) {
      if (k == i) continue;
      const double f = s[k][i] / s[i][i];
      for (int j = 0; j < 4; ++j) s[k][j] -= f * s[i][j];
    }
  std::vector<double> out(h.size());
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < points; ++x) {
      const std::size_t i = static_cast<std::size_t>(y * points + x);
      out[i] = h[i] - s[0][3] / s[0][0] - x * s[1][3] / s[1][1] - y * s[2][3] / s[2][2];
    }
  return out;
}

TEST(level_heights, take_no_part_of_samples_that_are_not_finite_and_give_them_back) {
  const int points = 80, lines = 60;
  std::vector<double> h = tilted_heights(points, lines);
  // An adsorbate far above the plane, masked out, a hole, an infinity and a
  // line never finished.
  for (int y = 10; y < 22; ++y)
    for (int x = 50; x < 70; ++x) h[static_cast<std::size_t>(y * points + x)] = NAN;
  h[5 * points + 5] = INFINITY;
  h[6 * points + 7] = -INFINITY;
  for (int x = 30; x < points; ++x) h[static_cast<std::size_t>((lines - 1) * points + x)] = NAN;
  const std::vector<double> expected = plane_off(h, points, lines);
  const stm2bmp::height_mapping m = stm2bmp::survey_heights(h.data(), h.size());
  const double input_step = (m.hi - m.lo) / 65535;
  std::vector<double> out(h.size());
  const auto done = stm2bmp::level_heights(h.data(), points, lines, fitted(level_method::plane), {}, out.data());
  EXPECT_EQ(done.masked, 12 * 20 + 2 + 50);
  EXPECT_GT(done.rounds, 1);
  // The levelled heights start at 0: the two agree up to a constant.
  double offset = 0;
  std::int64_t finite = 0;
  for (std::size_t i = 0; i < h.size(); ++i)
    if (std::isfinite(h[i])) {
      offset += out[i] - expected[i];
      ++finite;
    }
  offset /= static_cast<double>(finite);
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (!std::isfinite(h[i])) {
      EXPECT_EQ(std::isnan(out[i]), std::isnan(h[i])) << i;
      if (std::isinf(h[i])) {
        EXPECT_EQ(out[i], h[i]) << i;
      }
      continue;
    }
    // Within a step of the 16-bit image of the heights, each rounded onto
    // it and the terms taken off in whole steps.
    EXPECT_NEAR(out[i] - offset, expected[i], 1.01 * input_step + 2 * done.z_span / 65535) << i;
  }
}

TEST(level_heights, keep_the_finite_heights_of_every_method_as_the_method_levels_them_without_holes) {
  // A single hole moves no method's estimate by more than a step of the
  // image of the heights: the levelled heights around it are those of the
  // image without it.
  const int points = 90, lines = 70;
  const std::vector<double> whole = tilted_heights(points, lines);
  std::vector<double> holed = whole;
  holed[35 * points + 40] = NAN;
  const stm2bmp::height_mapping m = stm2bmp::survey_heights(whole.data(), whole.size());
  const double input_step = (m.hi - m.lo) / 65535;
  for (const level_method method : {level_method::edges, level_method::plane, level_method::rows, level_method::none,
                                    level_method::terraces, level_method::poly, level_method::automatic}) {
    std::vector<double> a(whole.size()), b(whole.size());
    const auto full = stm2bmp::level_heights(whole.data(), points, lines, fitted(method), {}, a.data());
    const auto with_hole = stm2bmp::level_heights(holed.data(), points, lines, fitted(method), {}, b.data());
    EXPECT_TRUE(std::isnan(b[35 * points + 40]));
    const double step = full.z_span / 65535;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (!std::isfinite(holed[i])) continue;
      // The terraces are found again around the hole, which moves the fit a
      // little more.
      const double steps = method == level_method::terraces ? 12 : 1.01;
      ASSERT_NEAR(a[i], b[i], steps * input_step + 3 * step) << stm2bmp::level_text(method, 3) << " " << i;
    }
  }
}

// Rough heights with steps and line offsets, the top row first.
std::vector<double> rough_heights(int points, int lines) {
  std::vector<double> h;
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0, 1e-12);
  for (int y = 0; y < lines; ++y) {
    const double offset = noise(random) * 5;
    for (int x = 0; x < points; ++x)
      h.push_back(1e-13 * x - 2e-12 * y + (x + 30 * y > points ? 3e-10 : 0) + offset + noise(random));
  }
  return h;
}

TEST(level_heights, are_the_levelled_image_in_steps_of_its_span_on_one_thread_and_on_several) {
  // The levelled image comes back in blocks of 1 MiB, on each thread a band
  // of rows, the top row first: rows of 40000 bytes in blocks of 26 rows,
  // one band of 61 rows or four of 15; rows of 4096 bytes in blocks of 256,
  // one band of 1100 rows or four of 275.
  struct size {
    int points, lines;
  };
  for (const size z : {size{20000, 61}, size{2048, 1100}}) {
    const std::vector<double> h = rough_heights(z.points, z.lines);
    const stm2bmp::height_mapping m = stm2bmp::survey_heights(h.data(), h.size());
    std::vector<std::uint8_t> image(2 * h.size()), levelled(image.size());
    stm2bmp::map_heights_to_image(h.data(), z.points, z.lines, m, image.data());
    const stm2bmp::level_report report = stm2bmp::level_in_memory(image, static_cast<std::int16_t>(z.points),
                                                                  static_cast<std::int16_t>(z.lines),
                                                                  fitted(level_method::plane), levelled);
    const double step = m.span() * (report.span / 65535) / 65535;
    for (const std::int64_t threads_from : {std::int64_t{1}, std::numeric_limits<std::int64_t>::max()}) {
      stm2bmp::level_request request = fitted(level_method::plane);
      request.threads_from = threads_from;
      std::vector<double> out(h.size(), -1);
      stm2bmp::level_heights(h.data(), z.points, z.lines, request, {}, out.data());
      for (int y = 0; y < z.lines; ++y)
        for (int x = 0; x < z.points; ++x) {
          const auto at = static_cast<std::size_t>((z.lines - 1 - y) * z.points + x);
          ASSERT_EQ(out[static_cast<std::size_t>(y * z.points + x)],
                    stm2bmp::sample_at(levelled.data() + 2 * at) * step)
              << z.points << " x " << z.lines << ", threads from " << threads_from << ", at " << x << "," << y;
        }
    }
  }
}

TEST(level_heights, refuse_sizes_the_stages_do_not_take_and_arrays_without_a_finite_height) {
  std::vector<double> h(40000, 1.0), out(h.size());
  EXPECT_THROW(stm2bmp::level_heights(h.data(), 40000, 1, fitted(level_method::plane), {}, out.data()),
               stm2bmp::run_error);
  EXPECT_THROW(stm2bmp::level_heights(h.data(), 1, 40000, fitted(level_method::plane), {}, out.data()),
               stm2bmp::run_error);
  std::fill(h.begin(), h.end(), NAN);
  EXPECT_THROW(stm2bmp::level_heights(h.data(), 200, 200, fitted(level_method::plane), {}, out.data()),
               stm2bmp::run_error);
}

}  // namespace
