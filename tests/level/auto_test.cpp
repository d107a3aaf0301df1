// Auto: the plane or the row medians, whichever leaves the lines standing
// least off each other.
#include "level/auto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "level/levelling.h"
#include "support.h"

using stm2bmp::kernels;
using stm2bmp::level_method;
using stm2bmp::level_request;

namespace {

// A tilted surface with noise, each line offset by up to `jitter`, and a
// hexagonal lattice of `corrugation` peak to peak whose rows change their
// mean from line to line, as a lattice's do.
std::vector<std::uint16_t> surface(int points, int lines, double jitter, double corrugation, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, 8);
  std::uniform_real_distribution<double> offset(-jitter, jitter);
  std::vector<std::uint16_t> image;
  const double k = 2 * 3.14159265358979 / 7;
  for (int y = 0; y < lines; ++y) {
    const double line = offset(random);
    for (int x = 0; x < points; ++x) {
      const double lattice = std::cos(k * x) + std::cos(k * (0.5 * x + 0.866 * y)) + std::cos(k * (-0.5 * x + 0.866 * y));
      const double z = 20000 + 3 * x + 2 * y + line + corrugation / 4.5 * lattice + noise(random);
      image.push_back(static_cast<std::uint16_t>(std::lround(z)));
    }
  }
  return image;
}

}  // namespace

TEST(auto_level, takes_rows_for_jittery_lines_and_the_plane_for_a_lattice) {
  struct kind {
    const char* name;
    double jitter, corrugation;
    level_method want;
  };
  const kind kinds[] = {
      {"jittery lines on a flat surface", 60, 0, level_method::rows},
      {"a lattice without jitter", 0, 600, level_method::plane},
      {"a clean flat surface", 0, 0, level_method::plane},
  };
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  for (const kind& k : kinds) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << k.name << ", seed " << seed);
      constexpr int points = 123, lines = 77;
      test::write_file("tz", test::sample_bytes(surface(points, lines, k.jitter, k.corrugation, seed)));
      const auto report = test::level(0, points, lines, {level_method::automatic});
      const auto picked = test::read_file("level.bin");
      ASSERT_TRUE(report.chose.has_value());
      // Where both are near alike either may do; else the one wanted.
      if (k.corrugation > 0 || k.jitter > 0) {
        EXPECT_EQ(*report.chose, k.want);
      }
      test::level(0, points, lines, {*report.chose});
      EXPECT_TRUE(test::read_file("level.bin") == picked) << "auto levels as the method it picked";
    }
  }
}

// The steps that decide are the same on any number of threads, though a
// band's first row never sees the row before on its own thread.
TEST(auto_level, threads_pick_and_level_alike) {
  constexpr int points = 64, lines = 90;
  test::scratch_dir dir;
  test::in_dir here(dir.path());
  for (const double jitter : {0.0, 40.0}) {
    test::write_file("tz", test::sample_bytes(surface(points, lines, jitter, 300, 7)));
    const auto picked = test::level(0, points, lines, {level_method::automatic}).chose;
    EXPECT_EQ(picked, jitter > 0 ? level_method::rows : level_method::plane);
    const auto one = test::read_file("level.bin");
    for (const unsigned threads : {2u, 3u, 4u}) {
      level_request request{level_method::automatic, kernels::best, false, 0, threads};
      test::level(0, points, lines, request);
      EXPECT_TRUE(test::read_file("level.bin") == one) << threads << " threads, jitter " << jitter;
    }
  }
}
