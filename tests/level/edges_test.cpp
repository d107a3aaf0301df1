// The edge averages, the program's own levelling: its arithmetic, its worked
// example, and a model of it in memory against random and short files.
#include "level/edges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

namespace {

// The worked example: 4 points by 3 lines.
const std::vector<std::uint16_t> example = {10, 200, 150, 100,  //
                                            150, 140, 130, 1,   //
                                            180, 190, 200, 210};
const std::vector<std::uint16_t> example_levelled = {65520, 181, 139, 96,   //
                                                     97, 94, 92, 65506,     //
                                                     101, 118, 136, 153};

// What "level.bin" must hold, worked out in memory from the image bytes.
// Reads follow the order of the stage (first row, last row, first column,
// last column, every sample) because a read past the end of a short file
// keeps the byte its variable held before.
struct levelling_model {
  const test::bytes& file;
  std::uint8_t level1 = 0, level2 = 0;

  void read_at(std::int64_t pos) {
    if (pos < static_cast<std::int64_t>(file.size())) level1 = file[static_cast<std::size_t>(pos)];
    if (pos + 1 < static_cast<std::int64_t>(file.size())) level2 = file[static_cast<std::size_t>(pos + 1)];
  }
  std::int32_t sample_at(std::int64_t pos) {
    read_at(pos);
    return level1 << 8 | level2;
  }

  std::vector<std::uint16_t> levelled(std::int64_t first, int points, int lines) {
    const std::int64_t row = 2 * points;
    std::int32_t top = 0, bottom = 0, left = 0, right = 0;
    for (int k = 0; k < points; ++k) top += sample_at(first + 2 * k);
    for (int k = 0; k < points; ++k) bottom += sample_at(first + (lines - 1) * row + 2 * k);
    for (int r = 0; r < lines - 1; ++r) left += sample_at(first + r * row);
    for (int r = 0; r < lines - 1; ++r) right += sample_at(first + r * row + row - 2);
    const auto avg = [](std::int32_t total, int n) { return static_cast<std::uint16_t>(total / n); };
    const float gradient = static_cast<float>(avg(bottom, points) - avg(top, points)) / static_cast<float>(lines);
    const float gradient2 =
        static_cast<float>(avg(right, lines - 1) - avg(left, lines - 1)) / static_cast<float>(points);
    std::vector<std::uint16_t> out;
    for (int r = 0; r < lines; ++r) {
      for (int k = 0; k < points; ++k) {
        const std::int32_t s = sample_at(first + r * row + 2 * k);
        const auto xlevel = static_cast<std::int32_t>((r + 1) * static_cast<double>(gradient));
        const auto ylevel = static_cast<std::int32_t>(k * static_cast<double>(gradient2));
        const auto v = static_cast<std::uint16_t>(s - xlevel - ylevel);
        level1 = static_cast<std::uint8_t>(v >> 8);
        level2 = static_cast<std::uint8_t>(v & 0xFF);
        out.push_back(v);
      }
    }
    return out;
  }
};
}  // namespace

TEST(edges, plane_terms_are_exact_products_truncated_toward_zero) {
  const float third = stm2bmp::slope(115, 195, 3);
  EXPECT_EQ(third, 80.0f / 3.0f);
  EXPECT_EQ(stm2bmp::plane_term(3, third), 79) << "the product must not be rounded to single first";
  EXPECT_EQ(stm2bmp::plane_term(1, third), 26);
  const float minus = stm2bmp::slope(80, 50, 4);
  EXPECT_EQ(minus, -7.5f);
  EXPECT_EQ(stm2bmp::plane_term(1, minus), -7);
  EXPECT_EQ(stm2bmp::plane_term(3, minus), -22);
  EXPECT_EQ(stm2bmp::slope(65535, 0, 1), -65535.0f);
}

TEST(edges, worked_example_byte_for_byte_in_both_directions) {
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  // Forward: the example alone. Backward: after a forward image of other heights.
  std::vector<std::uint16_t> both(12, 4000);
  both.insert(both.end(), example.begin(), example.end());
  const struct {
    std::vector<std::uint16_t> file;
    std::int32_t first;
  } runs[] = {{example, 0}, {both, 24}};
  for (const auto& run : runs) {
    test::write_file("tz", test::sample_bytes(run.file));
    test::write_file("level.bin", test::bytes(100, 7));  // an older, longer file
    level(run.first, 4, 3);
    const test::bytes out = test::read_file("level.bin");
    ASSERT_EQ(out.size(), 24u);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 240);
    EXPECT_EQ(test::samples_of(out), example_levelled);
  }
}

TEST(edges, flat_image_is_copied_unchanged) {
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  const test::bytes flat = test::sample_bytes(std::vector<std::uint16_t>(7 * 5, 0x0D0A));
  test::write_file("tz", flat);
  level(0, 7, 5);
  EXPECT_EQ(test::read_file("level.bin"), flat);
}

// Both kernels (the wide one where the processor has AVX2), every buffer
// size, whole files (the edge columns read at the row boundaries) and short
// ones (the column walks).
TEST(edges, matches_the_closed_form_for_random_images_and_short_files) {
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  std::mt19937 rng(2026);
  for (int round = 0; round < 600; ++round) {
    const kernels use = round % 2 == 1 ? kernels::best : kernels::plain;
    // Now and then rows long enough to be read four bytes a boundary.
    const int points = round % 20 == 3 ? 2049 + static_cast<int>(rng() % 100) : 1 + static_cast<int>(rng() % 40);
    const int lines = 2 + static_cast<int>(rng() % 30);
    const bool backward = rng() % 2 == 1;
    const std::int64_t first = backward ? 2 * points * lines : 0;
    const std::size_t whole = static_cast<std::size_t>(4 * points * lines);
    // Mostly complete files; some end inside, before or right after the image.
    std::size_t size = whole;
    switch (rng() % 6) {
      case 0: size = rng() % (whole + 1); break;
      case 1: size = static_cast<std::size_t>(whole / 2); break;
      case 2: size = 0; break;
      default: break;
    }
    test::bytes file(size);
    const bool tilted = rng() % 2 == 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      const std::size_t n = i / 2 % static_cast<std::size_t>(points * lines);
      const auto v = tilted ? static_cast<std::uint16_t>(1000 + 37 * (n / points) + 11 * (n % points) + rng() % 50)
                            : static_cast<std::uint16_t>(rng());
      file[i] = static_cast<std::uint8_t>(v >> 8);
      file[i + 1] = static_cast<std::uint8_t>(v & 0xFF);
    }
    if (size % 2 == 1) file[size - 1] = static_cast<std::uint8_t>(rng());
    test::write_file("tz", file);
    const std::size_t buffer = std::vector<std::size_t>{1, 3, 5, 64, 65536}[rng() % 5];
    SCOPED_TRACE(testing::Message() << points << " x " << lines << (backward ? " b" : " f") << ", file "
                                    << size << " of " << whole << " bytes, buffer " << buffer);
    level(static_cast<std::int32_t>(first), points, lines, {level_method::edges, use}, buffer);
    levelling_model model{file};
    ASSERT_EQ(test::samples_of(test::read_file("level.bin")), model.levelled(first, points, lines));
  }
}

TEST(edges, edge_geometries) {
  struct geometry_case {
    const char* what;
    int points, lines;
    std::vector<std::uint16_t> image, levelled;
  };
  const geometry_case cases[] = {
      // rows 100 and 190: gradient 90 / 4 = 22.5, terms 22, 45, 67, 90
      {"one point per row: the two columns coincide, so only the row slope acts", 1, 4, {100, 130, 160, 190},
       {78, 85, 93, 100}},
      // gradient (40 - 30) / 2 = 5, gradient2 (50 - 10) / 2 = 20
      {"two lines: each column average is the sample of row 0", 2, 2, {10, 50, 20, 60}, {5, 25, 10, 30}},
  };
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file("tz", test::sample_bytes(c.image));
    level(0, c.points, c.lines);
    EXPECT_EQ(test::samples_of(test::read_file("level.bin")), c.levelled);
  }
}
