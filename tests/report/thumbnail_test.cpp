// The thumbnail: box means of the greys as they come, in blocks of any
// length, the short squares at the edges, and its PNG read back.
#include "report/thumbnail.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <numeric>
#include <vector>

#include "io/file_writer.h"
#include "support.h"

namespace {

// The mean of each `factor` x `factor` square, rounded to the nearest, done
// the plain way.
std::vector<std::uint8_t> box_means(const std::vector<std::uint8_t>& greys, int points, int lines, int factor) {
  const int w = (points + factor - 1) / factor, h = (lines + factor - 1) / factor;
  std::vector<std::uint8_t> out;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      unsigned sum = 0, n = 0;
      for (int y = r * factor; y < std::min(lines, (r + 1) * factor); ++y)
        for (int x = c * factor; x < std::min(points, (c + 1) * factor); ++x, ++n)
          sum += greys[static_cast<std::size_t>(y * points + x)];
      out.push_back(static_cast<std::uint8_t>((sum + n / 2) / n));
    }
  return out;
}

}  // namespace

TEST(thumbnail, each_grey_is_the_mean_of_its_square_whatever_the_blocks) {
  struct size_case {
    int points, lines, most, factor;
  };
  const size_case cases[] = {{10, 7, 4, 3}, {9, 9, 3, 3}, {5, 12, 4, 3}, {3, 2, 256, 1}, {1, 5, 2, 3}};
  for (const size_case& c : cases) {
    std::vector<std::uint8_t> greys(static_cast<std::size_t>(c.points * c.lines));
    for (std::size_t i = 0; i < greys.size(); ++i) greys[i] = static_cast<std::uint8_t>((i * 37 + i / 5 * 11) % 256);
    const auto want = box_means(greys, c.points, c.lines, c.factor);
    for (const std::size_t block : {std::size_t{1}, std::size_t{4}, greys.size()}) {
      SCOPED_TRACE(std::to_string(c.points) + "x" + std::to_string(c.lines) + " in blocks of " + std::to_string(block));
      stm2bmp::thumbnail_maker m(c.points, c.lines, stm2bmp::palette_name::gold, c.most);
      EXPECT_EQ(m.factor(), c.factor);
      for (std::size_t at = 0; at < greys.size(); at += block)
        m.add(greys.data() + at, std::min(block, greys.size() - at));
      EXPECT_EQ(m.made().width, (c.points + c.factor - 1) / c.factor);
      EXPECT_EQ(m.made().height, (c.lines + c.factor - 1) / c.factor);
      EXPECT_LE(std::max(m.made().width, m.made().height), c.most);
      EXPECT_EQ(m.made().greys, want);
      EXPECT_EQ(m.made().colours, stm2bmp::palette_name::gold);
    }
  }
}

// Its PNG, from memory: the thumbnail's greys, the top row first as a PNG
// has them, where the thumbnail holds the bottom row first.
TEST(thumbnail, its_png_holds_its_greys) {
  const test::scratch_dir dir;
  stm2bmp::thumbnail small;
  small.width = 3;
  small.height = 2;
  small.greys = {1, 2, 3, 4, 5, 6};
  {
    stm2bmp::file_writer out(dir / "t.png", "cannot open");
    stm2bmp::write_thumbnail(small, out);
    out.close();
  }
  const test::bytes file = test::read_file(dir / "t.png");
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr ihdr{};
  ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.width, 3u);
  EXPECT_EQ(ihdr.height, 2u);
  EXPECT_EQ(ihdr.bit_depth, 8);
  std::vector<std::uint8_t> image(6);
  ASSERT_EQ(spng_decode_image(ctx, image.data(), image.size(), SPNG_FMT_RAW, 0), 0);
  spng_ctx_free(ctx);
  EXPECT_EQ(image, (std::vector<std::uint8_t>{4, 5, 6, 1, 2, 3}));
}
