#include "grey_map.h"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <random>

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "simd.h"
#include "support.h"

using stm2bmp::height_range;
using stm2bmp::kernels;
using stm2bmp::scale;

namespace {

std::uint8_t grey_of(std::uint16_t sample, const height_range& r) {
  return scale(static_cast<std::uint8_t>(sample >> 8), static_cast<std::uint8_t>(sample & 0xFF), r);
}

// Scans and maps `samples` through real files, as the run does.
struct mapped {
  height_range range;
  test::bytes greys;
};

mapped map_samples(const std::vector<std::uint16_t>& samples, std::size_t buffer = 3) {
  test::scratch_dir dir;
  test::write_file(dir / "level.bin", test::sample_bytes(samples));
  stm2bmp::file_reader tzpt(dir / "level.bin", "open failed", buffer);
  const auto pixels = static_cast<std::int32_t>(samples.size());
  mapped m{stm2bmp::scan_range(tzpt, pixels), {}};
  {
    stm2bmp::file_writer tmpt(dir / "temp.bin", "open failed", buffer + 2);
    stm2bmp::map_greys(tzpt, tmpt, pixels, stm2bmp::grey_mapping(m.range));
    tmpt.close();
  }
  m.greys = test::read_file(dir / "temp.bin");
  return m;
}

}  // namespace

TEST(grey_map, scale_is_280_over_the_range_clipped_at_255) {
  struct grey_case {
    std::uint16_t sample;
    std::uint8_t grey;
  };
  const height_range range_700{200, 900};
  constexpr grey_case cases[] = {{200, 0},   {203, 1},   {550, 140}, {837, 254},
                                 {838, 255}, {839, 255}, {840, 255}, {900, 255}};
  for (const auto& c : cases) EXPECT_EQ(grey_of(c.sample, range_700), c.grey) << c.sample;

  const height_range range_1{41, 42};
  EXPECT_EQ(grey_of(41, range_1), 0);
  EXPECT_EQ(grey_of(42, range_1), 255) << "quotient 280 is clipped";

  const height_range full{0, 65535};
  EXPECT_EQ(grey_of(65535, full), 255);
  EXPECT_EQ(grey_of(32768, full), 140);
}

// Whole passes over small images: the range they find and the greys.
TEST(grey_map, range_scan_and_mapping_of_small_images) {
  struct image_case {
    const char* what;
    std::vector<std::uint16_t> samples;
    std::uint16_t min, max, range;
    test::bytes greys;
  };
  const image_case cases[] = {
      {"wrapped samples are the brightest", {10, 500, 65530}, 10, 65530, 65520, {0, 2, 255}},
      {"falling: the first sample stays the highest", {900, 700, 500, 200}, 200, 900, 700, {255, 200, 120, 0}},
      {"rising: the first sample stays the lowest", {200, 500, 700, 900}, 200, 900, 700, {0, 120, 200, 255}},
      {"a flat image maps to black", {4242, 4242, 4242, 4242, 4242}, 4242, 4242, 0, test::bytes(5, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const mapped m = map_samples(c.samples);
    EXPECT_EQ(m.range.min, c.min);
    EXPECT_EQ(m.range.max, c.max);
    EXPECT_EQ(m.range.range(), c.range);
    EXPECT_EQ(m.greys, c.greys);
  }
}

// The mapping pass against scale() sample by sample, for random images and
// buffers small enough to split samples across refills.
TEST(grey_map, mapping_pass_matches_scale_for_every_buffer_size) {
  test::scratch_dir dir;
  std::mt19937 rng(7);
  for (const std::size_t buffer : {1u, 2u, 3u, 5u, 8u, 4096u}) {
    SCOPED_TRACE(buffer);
    std::vector<std::uint16_t> samples(1000 + rng() % 1000);
    const auto base = static_cast<std::uint16_t>(rng());
    for (auto& s : samples) s = static_cast<std::uint16_t>(base + rng() % 3000);  // wraps now and then
    test::write_file(dir / "level.bin", test::sample_bytes(samples));
    stm2bmp::file_reader tzpt(dir / "level.bin", "open failed", buffer);
    const auto pixels = static_cast<std::int32_t>(samples.size());
    const height_range r = stm2bmp::scan_range(tzpt, pixels);
    EXPECT_EQ(r.min, *std::min_element(samples.begin(), samples.end()));
    EXPECT_EQ(r.max, *std::max_element(samples.begin(), samples.end()));
    {
      stm2bmp::file_writer tmpt(dir / "temp.bin", "open failed", buffer);
      stm2bmp::map_greys(tzpt, tmpt, pixels, stm2bmp::grey_mapping(r));
      tmpt.close();
    }
    test::bytes want;
    for (const auto s : samples) want.push_back(grey_of(s, r));
    EXPECT_EQ(test::read_file(dir / "temp.bin"), want);
  }
}

using stm2bmp::grey_scale;
using stm2bmp::make_grey_table;

// The linear ramps of --greys: each row is one height and the grey it must
// get under one scale.
TEST(grey_map, requested_height_ranges) {
  using kind = grey_scale::kind;
  const height_range r{1000, 2020};
  struct ramp_case {
    const char* what;
    grey_scale greys;
    std::uint16_t height;
    std::uint8_t grey;
  };
  const grey_scale full{kind::full, 0.5, 0, 65535};
  const grey_scale fixed{kind::fixed, 0.5, 100, 612};
  const ramp_case cases[] = {
      {"full: the lowest is black", full, 1000, 0},
      {"full: the highest is white", full, 2020, 255},
      {"full: the middle", full, 1510, 128},  // 127.5 rounds up
      {"full: one step", full, 1004, 1},
      {"full: half a step rounds up", full, 1002, 1},
      {"full: below half a step", full, 1001, 0},
      {"fixed: LO is black", fixed, 100, 0},
      {"fixed: below LO", fixed, 3, 0},
      {"fixed: HI is white", fixed, 612, 255},
      {"fixed: above HI", fixed, 65535, 255},
      {"fixed: the middle", fixed, 356, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(make_grey_table(r, c.greys)[c.height], c.grey);
  }
  // full never falls and spans the whole scale; a flat image is black.
  const auto table = make_grey_table(r, full);
  EXPECT_TRUE(std::is_sorted(table.begin() + 1000, table.begin() + 2021));
  EXPECT_EQ(make_grey_table(height_range{7, 7}, full)[7], 0);
}

// Percentiles of a known histogram: 1000 samples, heights 0 to 999 once each.
TEST(grey_map, clip_takes_its_ends_from_the_histogram) {
  stm2bmp::histogram counts(65536, 0);
  for (std::size_t v = 0; v < 1000; ++v) counts[v] = 1;
  struct clip_case {
    double percent;
    std::uint16_t lo, hi;
  };
  constexpr clip_case cases[] = {{0.0, 0, 999}, {0.5, 5, 994}, {1.0, 10, 989}, {10.0, 100, 899}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    const auto [lo, hi] = stm2bmp::percentiles(counts, c.percent);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
    const auto table = make_grey_table(height_range{0, 999}, {grey_scale::kind::clip, c.percent, 0, 0}, &counts);
    EXPECT_EQ(table[c.lo], 0);
    EXPECT_EQ(table[c.hi], 255);
  }
}

// The heights of grey 0 and grey 255, which the colour bar labels: the
// table's own ends, where it first and last reaches them.
TEST(grey_map, grey_ends_are_where_the_table_turns_black_and_white) {
  using kind = grey_scale::kind;
  stm2bmp::histogram counts(65536, 0);
  for (std::size_t v = 1000; v <= 2019; ++v) counts[v] = 1;
  struct ends_case {
    const char* what;
    height_range r;
    grey_scale greys;
    double black, white;
  };
  const ends_case cases[] = {
      {"full", {1000, 2020}, {kind::full, 0.5, 0, 0}, 1000, 2020},
      {"fixed", {1000, 2020}, {kind::fixed, 0.5, 100, 612}, 100, 612},
      {"clip", {1000, 2019}, {kind::clip, 1.0, 0, 0}, 1010, 2009},
      {"legacy: white at 255/280 of the range", {1000, 2120}, {}, 1000, 1000 + 1120 * 255.0 / 280},
      {"full of a flat image: all black", {7, 7}, {kind::full, 0.5, 0, 0}, 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [black, white] = stm2bmp::grey_ends(c.r, c.greys, &counts);
    EXPECT_DOUBLE_EQ(black, c.black);
    EXPECT_DOUBLE_EQ(white, c.white);
    if (c.r.range() == 0) continue;
    // The table agrees: black at the one end and below, white at the other
    // and above, the middle grey half way between.
    const auto table = make_grey_table(c.r, c.greys, &counts);
    const auto at = [&](double h) { return table[static_cast<std::size_t>(h)]; };
    EXPECT_EQ(at(black), 0);
    if (c.greys.k != kind::legacy) {
      EXPECT_EQ(at(black - 1), 0);  // (the legacy mapping wraps below its lowest height)
    }
    EXPECT_EQ(at(std::ceil(white)), 255);
    EXPECT_EQ(at(std::ceil(white) + 1), 255);
    EXPECT_NEAR(at((black + white) / 2), 127.5, 1);
  }
}

// The legacy mapping's arithmetic (the wide kernel) gives the table's greys
// for every sample from min to max, for ranges of every size.
TEST(grey_map, legacy_arithmetic_matches_scale) {
  std::vector<std::uint16_t> ranges;
  for (std::uint16_t r = 1; r <= 700; ++r) ranges.push_back(r);
  std::mt19937 rng(280);
  for (int i = 0; i < 100; ++i) ranges.push_back(static_cast<std::uint16_t>(1 + rng() % 65535));
  ranges.push_back(65535);
  for (const bool wide : {false, true}) {
    for (const std::uint16_t r : ranges) {
      const auto min = static_cast<std::uint16_t>(rng() % (65536 - r));
      const height_range range{min, static_cast<std::uint16_t>(min + r)};
      std::vector<std::uint16_t> samples;
      for (std::uint32_t v = 0; v <= r; ++v) samples.push_back(static_cast<std::uint16_t>(min + v));
      const test::bytes in = test::sample_bytes(samples);
      test::bytes out(samples.size());
      stm2bmp::grey_mapping(range, {}, nullptr, wide ? kernels::best : kernels::plain).map(in.data(), out.data(), samples.size());
      for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(out[i], grey_of(samples[i], range)) << "range " << r << ", sample " << samples[i] << (wide ? " wide" : "");
    }
  }
}

// A linear ramp by the wide kernel's arithmetic gives the table's grey for
// every height, for ramps of every width, as wide as the scale and two
// heights wide, and where a percentile clip finds its ends crossed. Single
// precision alone puts some quotients one low (span 82) and some one high
// (span 27383).
TEST(grey_map, ramp_arithmetic_matches_the_table) {
  using kind = grey_scale::kind;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ends = {
      {0, 65535}, {0, 1},     {65534, 65535}, {7, 7},     {500, 499},
      {1000, 1002}, {1000, 1003}, {12, 267},  {100, 182}, {1000, 28383}};
  std::mt19937 rng(255);
  for (int i = 0; i < 40; ++i) {
    const auto a = static_cast<std::uint16_t>(rng()), b = static_cast<std::uint16_t>(rng());
    ends.emplace_back(std::min(a, b), std::max(a, b));
  }
  for (int i = 0; i < 20; ++i) {  // narrow ones, where the rounding is close
    const auto lo = static_cast<std::uint16_t>(rng() % 60000);
    ends.emplace_back(lo, static_cast<std::uint16_t>(lo + 1 + rng() % 600));
  }
  std::vector<std::uint16_t> every(65536 + 37);  // and a tail the wide loop leaves
  for (std::size_t v = 0; v < every.size(); ++v) every[v] = static_cast<std::uint16_t>(v * 40503u);
  const test::bytes in = test::sample_bytes(every);
  for (const auto& [lo, hi] : ends) {
    const grey_scale fixed{kind::fixed, 0.5, lo, hi};
    const auto table = make_grey_table({}, fixed);
    test::bytes out(every.size());
    stm2bmp::grey_mapping(height_range{}, fixed, nullptr, kernels::best).map(in.data(), out.data(), every.size());
    for (std::size_t i = 0; i < every.size(); ++i)
      ASSERT_EQ(out[i], table[every[i]]) << lo << ":" << hi << ", height " << every[i];
  }
}
