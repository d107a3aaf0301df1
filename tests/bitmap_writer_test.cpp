#include "bitmap_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "support.h"

using stm2bmp::bitmap_headers;

namespace {

// Takes hex bytes parted by white space and stops at the first token that is not hex, so a typing
// slip shortens the result.
test::bytes from_hex(const std::string& hex) {
  test::bytes b;
  std::istringstream in(hex);
  unsigned v;
  while (in >> std::hex >> v) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

// Reads four bytes, lowest first. The top byte is made unsigned before its shift, because as an
// int a value of 128 or more would not fit after moving up 24 bits. The caller sees to it that at
// + 3 is inside `b`.
std::uint32_t u32_at(const test::bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | std::uint32_t{b[at + 3]} << 24;
}

// A whole bitmap through a real file: grey bytes 1, 2, 3, ... in sample
// order, handed to the row writer `piece` greys at a time, as the mapping
// pass hands them over.
test::bytes write_bitmap(std::int16_t points, std::int16_t lines, std::int16_t offset, std::size_t piece) {
  test::scratch_dir dir;
  test::bytes greys(static_cast<std::size_t>(points * lines));
  // The greys wrap after 255, so sample 255 would be 0 again; the 15 samples used here stay
  // distinct from each other and from the white padding.
  for (std::size_t i = 0; i < greys.size(); ++i) greys[i] = static_cast<std::uint8_t>(i + 1);
  {
    stm2bmp::file_writer bmpt(dir / "out.bmp", "open failed", piece);
    stm2bmp::write_headers(bmpt, points, lines, offset);
    stm2bmp::row_writer rows(bmpt, points, offset);
    // The last piece is cut to what is left: 15 greys in pieces of 7 go as 7, 7 and 1. A `piece`
    // of 0 would never end the loop.
    for (std::size_t at = 0; at < greys.size(); at += piece) rows.add(greys.data() + at, std::min(piece, greys.size() - at));
    // Closed by hand so that a failed write throws here, before the file is read back.
    bmpt.close();
  }
  return test::read_file(dir / "out.bmp");
}

// A filter that draws on each row (its greys plus 100) and widens it by
// `extra` bytes that say which row it is: 10 x its row from the top, plus
// the column.
class row_marker final : public stm2bmp::row_filter {
 public:
  row_marker(std::int32_t points, std::int32_t extra) : points_(points), extra_(extra) {}
  std::int32_t width() const override { return points_ + extra_; }
  void apply(const std::uint8_t* greys, std::int32_t top, std::uint8_t* out) const override {
    for (std::int32_t i = 0; i < points_; ++i) out[i] = static_cast<std::uint8_t>(greys[i] + 100);
    for (std::int32_t i = 0; i < extra_; ++i) out[points_ + i] = static_cast<std::uint8_t>(10 * top + i);
  }

 private:
  std::int32_t points_, extra_;
};

}  // namespace

TEST(bitmap_writer, headers_of_5_by_3_byte_for_byte) {
  // In the bytes below, the file size 1102 is 4E 04, the pixel offset 1078 is 36 04, the width 5 +
  // 3 is 08 and the image size 8 * 3 is 18.
  const auto h = bitmap_headers(5, 3, 3);
  const test::bytes golden = from_hex(
      "42 4D 4E 04 00 00 00 00 00 00 36 04 00 00 "
      "28 00 00 00 08 00 00 00 03 00 00 00 01 00 08 00 00 00 00 00 18 00 00 00 "
      "00 00 00 00 00 00 00 00 00 01 00 00 00 01 00 00");
  EXPECT_EQ(test::bytes(h.begin(), h.end()), golden);
}

TEST(bitmap_writer, sizes_follow_the_geometry) {
  struct size_case {
    std::int16_t points, lines, offset;
    // The width is points + offset and size_image is width * lines, one byte a pixel: 5 + 3 = 8,
    // and 8 * 3 = 24.
    std::int32_t width;
    std::uint32_t size_image;
  };
  constexpr size_case cases[] = {
      {256, 256, 0, 256, 65536},
      {5, 3, 3, 8, 24},
      {32767, 32767, 1, 32768, 1073709056u},  // width formed in 32 bits stays positive
  };
  for (const auto& c : cases) {
    const auto h = bitmap_headers(c.points, c.lines, c.offset);
    const test::bytes b(h.begin(), h.end());
    EXPECT_EQ(u32_at(b, 2), 1078 + c.size_image) << "bfSize";
    EXPECT_EQ(u32_at(b, 10), 1078u) << "bfOffBits";
    EXPECT_EQ(static_cast<std::int32_t>(u32_at(b, 18)), c.width) << "biWidth";
    EXPECT_EQ(static_cast<std::int32_t>(u32_at(b, 22)), c.lines) << "biHeight";
    EXPECT_EQ(u32_at(b, 34), c.size_image) << "biSizeImage";
  }
}

TEST(bitmap_writer, palette_is_grey_and_rows_are_padded_with_white) {
  // The size is both the writer's buffer and the piece handed over. With 7 the first piece ends
  // two samples into the second row, so the padding has to go in mid-piece; with 65536 all rows
  // come at once.
  for (const std::size_t buffer : {1u, 7u, 65536u}) {
    const test::bytes bmp = write_bitmap(5, 3, 3, buffer);
    // Fatal on a mismatch, since the iterators below reach up to byte 1078 and would run past a
    // shorter file.
    ASSERT_EQ(bmp.size(), 1102u);
    ASSERT_EQ(u32_at(bmp, 2), bmp.size());
    for (unsigned g = 0; g < 256; ++g) {
      const test::bytes entry(bmp.begin() + 54 + 4 * g, bmp.begin() + 58 + 4 * g);
      ASSERT_EQ(entry, (test::bytes{std::uint8_t(g), std::uint8_t(g), std::uint8_t(g), 0}));
    }
    const test::bytes rows(bmp.begin() + 1078, bmp.end());
    EXPECT_EQ(rows, (test::bytes{1, 2, 3, 4, 5, 255, 255, 255,  //
                                 6, 7, 8, 9, 10, 255, 255, 255,  //
                                 11, 12, 13, 14, 15, 255, 255, 255}));
  }
}

// A decoder that is not ours reads the picture back: the first stored row is
// the bottom of the picture, and the pad columns show white.
TEST(bitmap_writer, a_real_decoder_reads_the_picture) {
  ASSERT_TRUE(test::have_command("bmptopnm")) << "bmptopnm is missing: install the Debian package netpbm";
  test::scratch_dir dir;
  const test::bytes bmp = write_bitmap(5, 3, 3, 65536);
  test::write_file(dir / "out.bmp", bmp);
  // The shell reports the status of pnmnoraw, the last in the pipe. It turns the picture into
  // decimal text, which the stream below can read number by number.
  const std::string command = "bmptopnm " + (dir / "out.bmp") + " 2>/dev/null | pnmnoraw >" + (dir / "out.pgm");
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::istringstream pgm(test::str(test::read_file(dir / "out.pgm")));
  std::string magic;
  int width, height, maxval;
  pgm >> magic >> width >> height >> maxval;
  ASSERT_EQ(magic, "P2");
  ASSERT_EQ(width, 8);
  ASSERT_EQ(height, 3);
  std::vector<int> pixels;
  // Reads to the end of the text, so surplus pixels fail the comparison as well as missing ones.
  for (int v; pgm >> v;) pixels.push_back(v);
  EXPECT_EQ(pixels, (std::vector<int>{11, 12, 13, 14, 15, 255, 255, 255,  //
                                      6, 7, 8, 9, 10, 255, 255, 255,      //
                                      1, 2, 3, 4, 5, 255, 255, 255}));
}

// The 1024 palette bytes of each palette, as the bitmap stores them: blue,
// green, red, 0.
TEST(bitmap_writer, palettes) {
  using stm2bmp::palette_name;
  struct palette_case {
    palette_name name;
    test::bytes first, middle, last;  // entries 0, 128 and 255
  };
  const palette_case cases[] = {
      {palette_name::grey, {0, 0, 0, 0}, {128, 128, 128, 0}, {255, 255, 255, 0}},
      {palette_name::inverted, {255, 255, 255, 0}, {127, 127, 127, 0}, {0, 0, 0, 0}},
      {palette_name::gold, {0, 0, 0, 0}, {1, 129, 255, 0}, {255, 255, 255, 0}},
      {palette_name::viridis, {84, 1, 68, 0}, {140, 145, 33, 0}, {37, 231, 253, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.name));
    test::scratch_dir dir;
    {
      stm2bmp::file_writer bmpt(dir / "out.bmp", "open failed");
      stm2bmp::write_headers(bmpt, 5, 3, 3, stm2bmp::colours(c.name));
      bmpt.close();
    }
    const test::bytes bmp = test::read_file(dir / "out.bmp");
    // With no rows added the file ends where the pixel data would start, and entry 255 is its last
    // four bytes.
    ASSERT_EQ(bmp.size(), 1078u);
    const auto entry = [&](unsigned g) { return test::bytes(bmp.begin() + 54 + 4 * g, bmp.begin() + 58 + 4 * g); };
    EXPECT_EQ(entry(0), c.first);
    EXPECT_EQ(entry(128), c.middle);
    EXPECT_EQ(entry(255), c.last);
    // The grey and the gold ramp grow lighter from entry to entry (viridis
    // does in perceived lightness, which this sum of channels does not
    // follow exactly).
    double before = -1;
    for (unsigned g = 0; g < 256; ++g) {
      const test::bytes e = entry(g);
      EXPECT_EQ(e[3], 0);
      // The weights follow the stored order blue, green, red: gold's entry 128, {1, 129, 255},
      // comes to about 146.5.
      const double luminance = 0.0722 * e[0] + 0.7152 * e[1] + 0.2126 * e[2];
      if (c.name == palette_name::grey || c.name == palette_name::gold) {
        // Strictly greater, so two equal neighbours fail; `before` starts at -1 to let a black
        // entry 0 pass.
        EXPECT_GT(luminance, before) << g;
      }
      before = luminance;
    }
  }
}

// Through a row filter: each row drawn, bottom row first and told it is the
// bottom one, as wide as the filter makes it and padded to a multiple of
// four; the headers give that width.
TEST(bitmap_writer, a_row_filter_draws_each_row_at_its_width) {
  struct filter_case {
    std::int32_t extra;
    test::bytes rows;
  };
  const filter_case cases[] = {
      {2, {101, 102, 103, 104, 105, 20, 21, 255,  //
           106, 107, 108, 109, 110, 10, 11, 255,  //
           111, 112, 113, 114, 115, 0, 1, 255}},
      {3, {101, 102, 103, 104, 105, 20, 21, 22,  //
           106, 107, 108, 109, 110, 10, 11, 12,  //
           111, 112, 113, 114, 115, 0, 1, 2}},
  };
  for (const auto& c : cases)
    for (const std::size_t piece : {1u, 4u, 65536u}) {
      SCOPED_TRACE(std::to_string(c.extra) + " more, pieces of " + std::to_string(piece));
      const row_marker marker(5, c.extra);
      const std::int16_t pad = stm2bmp::bitmap_pad(marker.width());
      test::scratch_dir dir;
      test::bytes greys(15);
      for (std::size_t i = 0; i < greys.size(); ++i) greys[i] = static_cast<std::uint8_t>(i + 1);
      {
        stm2bmp::file_writer bmpt(dir / "out.bmp", "open failed", piece);
        stm2bmp::write_headers(bmpt, marker.width(), 3, pad);
        stm2bmp::row_writer rows(bmpt, 5, 3, marker);
        for (std::size_t at = 0; at < greys.size(); at += piece)
          rows.add(greys.data() + at, std::min(piece, greys.size() - at));
        bmpt.close();
      }
      const test::bytes bmp = test::read_file(dir / "out.bmp");
      ASSERT_EQ(bmp.size(), 1078u + 24u);
      EXPECT_EQ(u32_at(bmp, 2), bmp.size());
      EXPECT_EQ(u32_at(bmp, 18), 8u) << "biWidth";
      EXPECT_EQ(test::bytes(bmp.begin() + 1078, bmp.end()), c.rows);
    }
  EXPECT_EQ(stm2bmp::bitmap_pad(8), 0);
  EXPECT_EQ(stm2bmp::bitmap_pad(7), 1);
  EXPECT_EQ(stm2bmp::bitmap_pad(6), 2);
  EXPECT_EQ(stm2bmp::bitmap_pad(5), 3);
  EXPECT_EQ(stm2bmp::bitmap_pad(32771), 1);
}
