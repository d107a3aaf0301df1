// Pictures of heights in memory: the command line's picture of the same
// 16-bit image, levelled by none, byte for byte, in every format and on one
// thread and on several; a scan's heights mapped as its stored values.
#include "memory/pictures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "memory/heights.h"
#include "scan_files.h"
#include "support.h"

namespace {

// Rough heights with holes, the top row first, `points` no multiple of four
// (the bitmap pads its rows).
std::vector<double> rough_heights(int points, int lines) {
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0, 2e-12);
  std::vector<double> h;
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < points; ++x)
      h.push_back(3e-12 * x - 1e-12 * y + (x > y ? 2e-10 : 0) + 1e-11 * std::sin(0.05 * x * y) + noise(random));
  for (int y = 40; y < 60; ++y)
    for (int x = 100; x < 130; ++x) h[static_cast<std::size_t>(y * points + x)] = NAN;
  h[7] = INFINITY;
  return h;
}

struct picture_case {
  std::vector<std::string> args;  // the command line's
  stm2bmp::picture_format format;
  stm2bmp::grey_scale greys;
  stm2bmp::palette_name palette;
  std::string picture;  // the command line's name for it
};

TEST(heights_picture, is_the_command_lines_picture_of_its_image_on_one_thread_and_on_several) {
  using stm2bmp::grey_scale;
  using stm2bmp::palette_name;
  using stm2bmp::picture_format;
  const int points = 530, lines = 301;
  const std::vector<double> h = rough_heights(points, lines);
  const stm2bmp::height_mapping m = stm2bmp::survey_heights(h.data(), h.size());
  std::vector<std::uint8_t> image(2 * h.size());
  stm2bmp::map_heights_to_image(h.data(), points, lines, m, image.data());
  const picture_case cases[] = {
      {{"--format", "png", "--greys", "full"}, picture_format::png, {grey_scale::kind::full}, palette_name::grey,
       "stm1f.png"},
      {{"--format", "png", "--greys", "clip:2", "--palette", "gold"},
       picture_format::png,
       {grey_scale::kind::clip, 2},
       palette_name::gold,
       "stm1f.png"},
      {{"--format", "bmp", "--greys", "1000:60000", "--palette", "inverted"},
       picture_format::bmp,
       {grey_scale::kind::fixed, 0.5, 1000, 60000},
       palette_name::inverted,
       "stm1f.bmp"},
      {{"--format", "bmp", "--greys", "legacy"}, picture_format::bmp, {}, palette_name::grey, "stm1f.bmp"},
      {{"--format", "png16"}, picture_format::png16, {grey_scale::kind::full}, palette_name::grey, "stm1f-16.png"},
  };
  for (const picture_case& c : cases) {
    test::scratch_dir dir;
    test::put_scan(dir, "1", points, lines, test::bytes(image.begin(), image.end()));
    test::run_options opts;
    opts.args = c.args;
    for (const char* a : {"--level", "none", "1", "f"}) opts.args.emplace_back(a);
    const test::run_result r = test::run_program(dir.path(), "", opts);
    ASSERT_EQ(r.status, 0) << r.err;
    const test::bytes expected = test::read_file(dir / c.picture);
    for (const std::int64_t threads_from : {std::int64_t{1}, std::numeric_limits<std::int64_t>::max()}) {
      stm2bmp::options settings;
      settings.format = c.format;
      settings.greys = c.greys;
      settings.palette = c.palette;
      settings.thread_from = threads_from;
      stm2bmp::write_heights_picture(h.data(), points, lines, settings, {"1", 'f', "none", std::nullopt},
                                     dir / "ours");
      EXPECT_EQ(test::read_file(dir / "ours"), expected) << c.args.back() << ", threads from " << threads_from;
    }
  }
}

// A Nanonis file of one channel Z in metres, forward only, scanned down:
// its rows top first, as big-endian floats.
test::bytes sxm_file(const std::vector<float>& z, int points, int lines) {
  const std::string header = ":NANONIS_VERSION:\n2\n:SCAN_PIXELS:\n" + std::to_string(points) + " " +
                             std::to_string(lines) +
                             "\n:SCAN_RANGE:\n4e-8 2.5e-8\n:SCAN_DIR:\ndown\n:DATA_INFO:\n"
                             "\tChannel\tName\tUnit\tDirection\tCalibration\tOffset\n"
                             "\t14\tZ\tm\tforward\t1\t0\n\n:SCANIT_END:\n\n\x1a\x04";
  test::bytes file(header.begin(), header.end());
  for (const float v : z) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return file;
}

TEST(heights_picture, of_a_scans_heights_is_the_command_lines_of_its_file_bars_and_all_on_every_thread) {
  // The heights of a scan as read: its stored floats, mapped as the
  // command line maps them, and drawn as --level none draws them.
  const int points = 403, lines = 257;
  std::vector<float> z;
  std::mt19937 random(2);
  std::normal_distribution<double> noise(0, 3e-12);
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < points; ++x) z.push_back(static_cast<float>(1e-9 + 2e-12 * x - 1e-12 * y + noise(random)));
  z[5000] = NAN;
  const std::vector<double> h(z.begin(), z.end());
  const stm2bmp::picture_source source{"scan.sxm", 'f', "none", stm2bmp::physical_scale{"Z", "m", 4e-8, 2.5e-8}};
  for (const auto& [format, name] : {std::pair{stm2bmp::picture_format::png, "scanf.png"},
                                     std::pair{stm2bmp::picture_format::bmp, "scanf.bmp"}}) {
    test::scratch_dir dir;
    test::write_file(dir / "scan.sxm", sxm_file(z, points, lines));
    test::run_options opts;
    opts.args = {"--level", "none", "--greys", "clip:1", "--scale-bar", "--colour-bar", "--format",
                 format == stm2bmp::picture_format::png ? "png" : "bmp", "scan.sxm", "f"};
    const test::run_result r = test::run_program(dir.path(), "", opts);
    ASSERT_EQ(r.status, 0) << r.err;
    const test::bytes expected = test::read_file(dir / name);
    for (const std::int64_t threads_from : {std::int64_t{1}, std::numeric_limits<std::int64_t>::max()}) {
      stm2bmp::options settings;
      settings.format = format;
      settings.greys = {stm2bmp::grey_scale::kind::clip, 1};
      settings.bars = {true, true};
      settings.thread_from = threads_from;
      stm2bmp::write_heights_picture(h.data(), points, lines, settings, source, dir / "ours", {1, false, 0});
      EXPECT_EQ(test::read_file(dir / "ours"), expected) << name << ", threads from " << threads_from;
    }
  }
}

}  // namespace
