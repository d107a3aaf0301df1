// What the tests of levelling share: a run of the stage on the scan image
// file "tz" of the working folder, as the driver hands it its streams.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "level.h"
#include "scan_files.h"
#include "simd.h"
#include "support.h"

namespace test {
// Levels the image of "tz" in the working folder from byte `first` on into
// "level.bin", as the driver hands the stage its streams.
inline stm2bmp::level_report level(std::int32_t first, int points, int lines, const stm2bmp::level_request& request = {},
                            std::size_t buffer = stm2bmp::default_buffer_size) {
  stm2bmp::file_reader ipt("tz", "no tz", buffer);
  stm2bmp::file_writer opt("level.bin", "no level.bin", buffer);
  const auto p = static_cast<std::int16_t>(points), l = static_cast<std::int16_t>(lines);
  const auto report = stm2bmp::level(ipt, opt, stm2bmp::geometry{p, l, p * l, 0, first}, request);
  opt.close();
  return report;
}


// Levels `image` (points x lines, forward) with `method`; the samples of
// "level.bin" and the report.
struct levelled_file {
  std::vector<std::uint16_t> samples;
  stm2bmp::level_report report;
};

inline levelled_file level_with(stm2bmp::level_method method, const std::vector<std::uint16_t>& image, int points,
                         int lines, std::size_t buffer = stm2bmp::default_buffer_size) {
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  test::write_file("tz", test::sample_bytes(image));
  // The plain kernels and the wide ones give the same file.
  level(0, points, lines, {method, stm2bmp::kernels::plain}, buffer);
  const auto plain = test::read_file("level.bin");
  const auto report = level(0, points, lines, {method, stm2bmp::kernels::best}, buffer);
  EXPECT_TRUE(test::read_file("level.bin") == plain) << "the kernels differ";
  return {test::samples_of(test::read_file("level.bin")), report};
}

// A small hexagon-like lattice of heights 0 to 40.
inline int lattice(int x, int y) { return (x * 7 + y * 3) % 11 * 4; }

// That lattice on a plane: base + bx x + by y, row by row.
inline std::vector<std::uint16_t> tilted_lattice(int points, int lines, int base, int bx, int by) {
  std::vector<std::uint16_t> image;
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < points; ++x) image.push_back(static_cast<std::uint16_t>(base + bx * x + by * y + lattice(x, y)));
  return image;
}

inline std::pair<int, int> spread(const std::vector<std::uint16_t>& s) {
  const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
  return {*lo, *hi};
}


}  // namespace test
