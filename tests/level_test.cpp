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
#include "level/levelling.h"
#include "support.h"

using stm2bmp::kernels;
using stm2bmp::level_method;
using stm2bmp::level_request;

using test::level;
using test::level_with;
using test::lattice;

// A pit below a tilted surface: wrapped to white by the edge averages, the
// lowest height (0) by every other method.
TEST(level, a_pit_stays_the_lowest_point_but_with_edges) {
  constexpr int points = 16, lines = 12;
  std::vector<std::uint16_t> image = test::tilted_lattice(points, lines, 300, 40, 30);
  const std::size_t pit = 5 * points + 9;
  image[pit] = 0;  // below the plane wherever it lies
  for (const auto method :
       {level_method::plane, level_method::rows, level_method::none, level_method::poly, level_method::edges}) {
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
// Levelling counts the heights it writes, for a percentile clip: every
// method's counts are those of level.bin read back.
TEST(level, counts_the_heights_it_writes) {
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  test::write_file("tz", test::sample_bytes({5, 9, 5, 65535, 5, 700, 3, 3, 9000, 9000, 12, 5}));
  for (const auto method :
       {level_method::edges, level_method::plane, level_method::none, level_method::terraces, level_method::poly}) {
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
                                level_method::terraces, level_method::poly}) {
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

// A scan file's heights are fitted: the levelled span onto 0..65535
// exactly, where a scan pair's are shifted and clamped (or wrapped by the
// edges). On heights whose span fits, the fitted ones are the shifted ones
// stretched, and the report gives that span.
TEST(level, fitted_heights_are_the_shifted_ones_stretched) {
  constexpr int points = 16, lines = 12;
  std::vector<std::uint16_t> image = test::tilted_lattice(points, lines, 3000, 40, 30);
  image[5 * points + 9] = 0;  // a pit: the edges wrap it
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  test::write_file("tz", test::sample_bytes(image));
  for (const auto method : {level_method::edges, level_method::plane, level_method::rows, level_method::none,
                            level_method::terraces, level_method::poly, level_method::automatic}) {
    SCOPED_TRACE(stm2bmp::name_of(stm2bmp::level_names, method));
    level(0, points, lines, {method});
    std::vector<std::int32_t> shifted;
    for (const std::uint16_t v : test::samples_of(test::read_file("level.bin")))
      shifted.push_back(method == level_method::edges && v > 32767 ? v - 65536 : v);  // unwrapped
    const std::int32_t lowest = *std::min_element(shifted.begin(), shifted.end());
    const std::int32_t span = *std::max_element(shifted.begin(), shifted.end()) - lowest;
    ASSERT_GT(span, 0);
    for (const kernels use : {kernels::plain, kernels::best}) {
      level_request fit{method, use};
      fit.fit_span = true;
      const auto report = level(0, points, lines, fit);
      EXPECT_EQ(report.span, span);
      EXPECT_EQ(report.clamped, 0);
      EXPECT_EQ(report.written.min, 0);
      EXPECT_EQ(report.written.max, 65535);
      const auto fitted = test::samples_of(test::read_file("level.bin"));
      for (std::size_t i = 0; i < fitted.size(); ++i)
        ASSERT_EQ(fitted[i], std::lround((shifted[i] - lowest) * 65535.0 / span)) << "sample " << i;
    }
  }
}

// Where the levelled heights span more than 16 bits, a scan pair's are
// clamped and a scan file's squeezed into them; a flat image is all 0.
TEST(level, fitted_heights_are_never_clamped) {
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  // Row medians 0 and 60000, no tilt along the rows: the rows levelling
  // spans -60000 to 60000.
  test::write_file("tz", test::sample_bytes({0, 0, 60000, 60000, 60000, 0}));
  EXPECT_EQ(level(0, 3, 2, {level_method::rows}).clamped, 1);
  level_request fit{level_method::rows};
  fit.fit_span = true;
  const auto report = level(0, 3, 2, fit);
  EXPECT_EQ(report.clamped, 0);
  EXPECT_EQ(report.span, 120000);
  EXPECT_EQ(test::samples_of(test::read_file("level.bin")),
            (std::vector<std::uint16_t>{32768, 32768, 65535, 32768, 32768, 0}));

  test::write_file("tz", test::sample_bytes(std::vector<std::uint16_t>(6, 777)));
  const auto flat = level(0, 3, 2, fit);
  EXPECT_EQ(flat.span, 0);
  EXPECT_EQ(flat.written.max, 0);
  EXPECT_EQ(test::samples_of(test::read_file("level.bin")), std::vector<std::uint16_t>(6, 0));
}
