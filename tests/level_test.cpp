#include "level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <random>
#include <thread>

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "scan_files.h"
#include "simd.h"
#include "support.h"

using stm2bmp::kernels;
using stm2bmp::level_method;
using stm2bmp::level_request;

namespace {

// Levels the image of "tz" in the working folder from byte `first` on into
// "level.bin", as the driver hands the stage its streams.
stm2bmp::level_report level(std::int32_t first, int points, int lines, const level_request& request = {},
                            std::size_t buffer = stm2bmp::default_buffer_size) {
  stm2bmp::file_reader ipt("tz", "no tz", buffer);
  stm2bmp::file_writer opt("level.bin", "no level.bin", buffer);
  const auto p = static_cast<std::int16_t>(points), l = static_cast<std::int16_t>(lines);
  const auto report = stm2bmp::level(ipt, opt, stm2bmp::geometry{p, l, p * l, 0, first}, request);
  opt.close();
  return report;
}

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

TEST(level, plane_terms_are_exact_products_truncated_toward_zero) {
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

TEST(level, worked_example_byte_for_byte_in_both_directions) {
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

TEST(level, flat_image_is_copied_unchanged) {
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
TEST(level, matches_the_closed_form_for_random_images_and_short_files) {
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

TEST(level, edge_geometries) {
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

namespace {

// Levels `image` (points x lines, forward) with `method`; the samples of
// "level.bin" and the report.
struct levelled_file {
  std::vector<std::uint16_t> samples;
  stm2bmp::level_report report;
};

levelled_file level_with(stm2bmp::level_method method, const std::vector<std::uint16_t>& image, int points,
                         int lines, std::size_t buffer = stm2bmp::default_buffer_size) {
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  test::write_file("tz", test::sample_bytes(image));
  // The plain kernels and the wide ones give the same file.
  level(0, points, lines, {method, kernels::plain}, buffer);
  const auto plain = test::read_file("level.bin");
  const auto report = level(0, points, lines, {method, kernels::best}, buffer);
  EXPECT_TRUE(test::read_file("level.bin") == plain) << "the kernels differ";
  return {test::samples_of(test::read_file("level.bin")), report};
}

// A small hexagon-like lattice of heights 0 to 40.
int lattice(int x, int y) { return (x * 7 + y * 3) % 11 * 4; }

std::pair<int, int> spread(const std::vector<std::uint16_t>& s) {
  const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
  return {*lo, *hi};
}

}  // namespace

// A tilted plane under a lattice comes out flat: only the lattice is left,
// give or take the rounding, and the lowest height is 0.
TEST(level, plane_takes_out_an_exact_plane) {
  constexpr int points = 37, lines = 23;
  std::vector<std::uint16_t> image;
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < points; ++x) image.push_back(static_cast<std::uint16_t>(9000 + 150 * x - 90 * y + lattice(x, y)));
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
TEST(level, rows_aligns_offset_scan_lines) {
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

TEST(level, none_gives_the_heights_less_the_lowest) {
  const std::vector<std::uint16_t> image = {500, 65535, 300, 301, 9000, 300};
  const auto out = level_with(level_method::none, image, 3, 2);
  EXPECT_EQ(out.samples, (std::vector<std::uint16_t>{200, 65235, 0, 1, 8700, 0}));
}

// A pit below a tilted surface: wrapped to white by the edge averages, the
// lowest height (0) by every other method.
TEST(level, a_pit_stays_the_lowest_point_but_with_edges) {
  constexpr int points = 16, lines = 12;
  std::vector<std::uint16_t> image;
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < points; ++x) image.push_back(static_cast<std::uint16_t>(300 + 40 * x + 30 * y + lattice(x, y)));
  const std::size_t pit = 5 * points + 9;
  image[pit] = 0;  // below the plane wherever it lies
  for (const auto method : {level_method::plane, level_method::rows, level_method::none, level_method::edges}) {
    SCOPED_TRACE(static_cast<int>(method));
    const auto out = level_with(method, image, points, lines).samples;
    const auto lowest = std::min_element(out.begin(), out.end()) - out.begin();
    if (method == level_method::edges) {
      EXPECT_GT(out[pit], 60000) << "below zero wraps";
    } else {
      EXPECT_EQ(lowest, static_cast<std::ptrdiff_t>(pit));
      EXPECT_EQ(out[pit], 0);
    }
  }
}

// Row medians far apart leave heights more than 65535 apart: the highest
// are clamped, and counted.
TEST(level, heights_past_65535_are_clamped_and_counted) {
  const auto out = level_with(level_method::rows, {0, 0, 65535, 65535, 65535, 0}, 3, 2);
  // Aligned: 0 0 65535 / 0 0 -65535; less the plane, rounded: -21845 -21845
  // 65535 (87380 above the lowest) / 43690 43690 -65535.
  EXPECT_EQ(out.samples, (std::vector<std::uint16_t>{21845, 21845, 65535, 65535, 65535, 0}));
  EXPECT_EQ(out.report.clamped, 1);
}

// Levelling counts the heights it writes, for a percentile clip: every
// method's counts are those of level.bin read back.
TEST(level, counts_the_heights_it_writes) {
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  test::write_file("tz", test::sample_bytes({5, 9, 5, 65535, 5, 700, 3, 3, 9000, 9000, 12, 5}));
  for (const auto method : {level_method::edges, level_method::plane, level_method::none, level_method::terraces}) {
    SCOPED_TRACE(stm2bmp::name_of(stm2bmp::level_names, method));
    const auto report = level(0, 4, 3, {method, kernels::best, true});
    stm2bmp::histogram want(65536, 0);
    for (const std::uint16_t v : test::samples_of(test::read_file("level.bin"))) ++want[v];
    EXPECT_EQ(report.counts, want);
  }
  EXPECT_TRUE(level(0, 4, 3).counts.empty()) << "no counts unless asked";
}

// The methods that estimate read large images on a few threads, a band of
// rows each, and every method counts a large image's heights on threads
// beside its pass: the same file and report as one thread, for every method,
// band count and direction; a file that ends inside the image is read again
// the one thread's way, repeating its last bytes.
TEST(level, several_reading_threads_level_as_one) {
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  std::mt19937 rng(19);
  struct shape {
    int points, lines;
  };
  for (const shape s : {shape{300, 41}, shape{7, 3}, shape{2, 2}, shape{40000 / 2, 9}}) {
    const int points = s.points, lines = s.lines;
    std::vector<std::uint16_t> image;
    for (int y = 0; y < 2 * lines; ++y) {
      const int jitter = static_cast<int>(rng() % 400);
      for (int x = 0; x < points; ++x)
        image.push_back(static_cast<std::uint16_t>(9000 + 3 * x - 20 * y + jitter + (x > points / 2 ? 700 : 0) +
                                                   static_cast<int>(rng() % 30)));
    }
    const test::bytes whole = test::sample_bytes(image);
    for (const std::size_t size : {whole.size(), whole.size() - 3, whole.size() * 3 / 4, std::size_t{0}}) {
      test::write_file("tz", test::bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
      for (const auto method : {level_method::edges, level_method::plane, level_method::rows, level_method::none,
                                level_method::terraces}) {
        for (const std::int32_t first : {0, 2 * points * lines}) {
          level_request one{method, kernels::best, true, INT64_MAX};
          const auto want = level(first, points, lines, one);
          const test::bytes want_file = test::read_file("level.bin");
          for (const unsigned threads : {2u, 3u, 5u}) {
            SCOPED_TRACE(testing::Message() << stm2bmp::name_of(stm2bmp::level_names, method) << ", " << points
                                            << " x " << lines << ", first " << first << ", file " << size << " of "
                                            << whole.size() << ", " << threads << " threads");
            const auto got = level(first, points, lines, {method, kernels::best, true, 0, threads});
            EXPECT_TRUE(test::read_file("level.bin") == want_file);
            EXPECT_EQ(got.written.min, want.written.min);
            EXPECT_EQ(got.written.max, want.written.max);
            EXPECT_EQ(got.clamped, want.clamped);
            EXPECT_TRUE(got.counts == want.counts);
          }
        }
      }
    }
  }
}

namespace {

// Cuts the scan image file to nothing as the writing pass begins, after the
// passes that estimate and measure have read it whole.
struct cut_before_writing : stm2bmp::progress {
  void start(std::string_view stage, std::int64_t) override {
    if (stage == "levelling") std::filesystem::resize_file("tz", 0);
  }
};

}  // namespace

// A file cut short between the passes: the writing pass repeats the last
// sample read before, however many threads read it.
TEST(level, a_file_cut_between_passes_repeats_the_last_sample_read) {
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  constexpr int points = 50, lines = 20;
  std::vector<std::uint16_t> image;
  for (int i = 0; i < points * lines; ++i) image.push_back(static_cast<std::uint16_t>(1000 + 7 * i % 901));
  std::vector<test::bytes> files;
  for (const unsigned threads : {1u, 3u}) {
    test::write_file("tz", test::sample_bytes(image));
    // A buffer smaller than the image, as for the images read on threads:
    // the writing pass reads the file again.
    stm2bmp::file_reader ipt("tz", "no tz", 256);
    stm2bmp::file_writer opt("level.bin", "no level.bin");
    cut_before_writing meter;
    stm2bmp::level(ipt, opt, stm2bmp::geometry{points, lines, points * lines, 0, 0},
                   {level_method::plane, kernels::best, false, 0, threads}, meter);
    opt.close();
    files.push_back(test::read_file("level.bin"));
  }
  EXPECT_TRUE(files[0] == files[1]);
  const auto samples = test::samples_of(files[1]);
  EXPECT_NE(samples.front(), samples.back()) << "each sample repeats the last one read, less its own terms";
}

// Heights counted beside the pass, from the file, are those written only if
// the file stayed whole: cut under the pass, no counts come back (the
// driver counts "level.bin" itself then), whichever side found the cut: the
// counting threads (cut as the pass begins) or the pass alone (cut halfway,
// after a pause in which the counting threads are done with a small image).
TEST(level, a_file_cut_under_the_pass_leaves_the_counts_to_level_bin) {
  struct cutter : stm2bmp::progress {
    std::int64_t at_row;  // 0: as the pass begins
    bool levelling = false;
    explicit cutter(std::int64_t row) : at_row(row) {}
    void start(std::string_view stage, std::int64_t) override {
      levelling = stage == "levelling";
      if (levelling && at_row == 0) std::filesystem::resize_file("tz", 0);
    }
    void update(std::int64_t done) override {
      if (!levelling || done != at_row) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::filesystem::resize_file("tz", 1000);
    }
  };
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  constexpr int points = 50, lines = 20;
  for (const auto method : {level_method::edges, level_method::plane}) {
    for (const std::int64_t row : {0, 10}) {
      SCOPED_TRACE(testing::Message() << stm2bmp::name_of(stm2bmp::level_names, method) << ", cut at row " << row);
      test::write_file("tz", test::sample_bytes(std::vector<std::uint16_t>(points * lines, 4000)));
      // Small buffers: the pass reads the file a little at a time.
      stm2bmp::file_reader ipt("tz", "no tz", 256);
      stm2bmp::file_writer opt("level.bin", "no level.bin", 64);
      cutter meter(row);
      const auto report = stm2bmp::level(ipt, opt, stm2bmp::geometry{points, lines, points * lines, 0, 0},
                                         {method, kernels::best, true, 0, 3}, meter);
      opt.close();
      EXPECT_TRUE(report.counts.empty());
    }
  }
}
