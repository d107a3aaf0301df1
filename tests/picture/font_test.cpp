#include "picture/font.h"

#include <gtest/gtest.h>

#include <string>

using stm2bmp::draw_text;
using stm2bmp::font;
using stm2bmp::text_mask;

namespace {

// Whether a row or a column of the mask holds anything but blanks.
bool row_used(const text_mask& m, int y) {
  for (int x = 0; x < m.width; ++x)
    if (m.at(x, y) != text_mask::blank) return true;
  return false;
}
bool column_used(const text_mask& m, int x) {
  for (int y = 0; y < m.height; ++y)
    if (m.at(x, y) != text_mask::blank) return true;
  return false;
}
int count(const text_mask& m, std::uint8_t cell) {
  int n = 0;
  for (const std::uint8_t c : m.cells) n += c == cell;
  return n;
}

}  // namespace

TEST(font, the_size_is_the_largest_of_the_table_at_or_below_the_asked) {
  const std::pair<int, int> cases[] = {{-5, 10}, {0, 10}, {9, 10}, {10, 10}, {15, 14}, {21, 20}, {64, 64}, {1000, 64}};
  for (const auto& [asked, got] : cases) EXPECT_EQ(font::at_most(asked).size(), got) << asked;
}

// Every size has what the labels print: digits, the point, the signs of
// units and numbers beyond ASCII, and printable ASCII for the units of any
// channel; a letter it lacks is a question mark.
TEST(font, every_size_has_the_letters_of_the_labels) {
  for (int size = 10; size <= 64; ++size) {
    const font f = font::at_most(size);
    for (char32_t c = 0x20; c <= 0x7E; ++c) EXPECT_EQ(f.letter(c).code, c) << f.size();
    for (const char32_t c : {U'\u00B0', U'\u00B5', U'\u00C5', U'\u03A9', U'\u2212'}) EXPECT_EQ(f.letter(c).code, c);
    EXPECT_EQ(f.letter(U'\u4E00').code, U'?');
    EXPECT_EQ(f.letter(U'\u00E9').code, U'?');
    // Digits are all as wide, and those with a flat foot stand on the
    // baseline; they reach higher as the letters grow.
    for (char32_t d = U'0'; d <= U'9'; ++d) EXPECT_EQ(f.letter(d).advance, f.letter(U'0').advance);
    for (const char32_t d : {U'1', U'2', U'4', U'7'}) EXPECT_EQ(f.letter(d).top, f.letter(d).height) << f.size();
    EXPECT_GT(f.digit_height(), f.size() / 2);
    EXPECT_LT(f.digit_height(), f.size());
  }
  EXPECT_LT(font::at_most(10).digit_height(), font::at_most(64).digit_height());
}

TEST(font, text_is_utf8_and_latin1_elsewhere) {
  using v = std::vector<char32_t>;
  EXPECT_EQ(stm2bmp::letters_of("nm"), (v{U'n', U'm'}));
  EXPECT_EQ(stm2bmp::letters_of("\xC2\xB5m"), (v{U'\u00B5', U'm'}));        // UTF-8
  EXPECT_EQ(stm2bmp::letters_of("\xB5m"), (v{U'\u00B5', U'm'}));            // Latin-1
  EXPECT_EQ(stm2bmp::letters_of("\xE2\x88\x92" "1"), (v{U'\u2212', U'1'}));
  EXPECT_EQ(stm2bmp::letters_of("\xE2\x88"), (v{0xE2, 0x88}));              // cut short
  EXPECT_EQ(stm2bmp::letters_of("\xC0\x80"), (v{0xC0, 0x80}));              // overlong
  EXPECT_EQ(stm2bmp::letters_of("\xE0\x80\x80"), (v{0xE0, 0x80, 0x80}));    // overlong
  EXPECT_EQ(stm2bmp::letters_of("\xED\xA0\x80"), (v{0xED, 0xA0, 0x80}));    // a surrogate
  EXPECT_TRUE(stm2bmp::letters_of("").empty());
}

// A mask just holds the ink and its ring: its first and last rows and
// columns are used, every cell next to ink is ink or ring, and no ring lies
// farther from ink than asked.
TEST(font, masks_hold_the_ink_and_its_ring) {
  for (const int size : {10, 20, 64})
    for (const int ring : {0, 1, 2, 5})
      for (const std::string text : {"0", "2 nm", "\u22123.5 \u00B5A", "Wq|"}) {
        SCOPED_TRACE(text + " at " + std::to_string(size) + ", ring " + std::to_string(ring));
        const text_mask m = draw_text(font::at_most(size), text, ring);
        ASSERT_GT(m.width, 0);
        ASSERT_EQ(m.cells.size(), static_cast<std::size_t>(m.width * m.height));
        EXPECT_TRUE(row_used(m, 0) && row_used(m, m.height - 1));
        EXPECT_TRUE(column_used(m, 0) && column_used(m, m.width - 1));
        EXPECT_GT(count(m, text_mask::ink), 0);
        EXPECT_EQ(count(m, text_mask::outline) > 0, ring > 0);
        for (int y = 0; y < m.height; ++y)
          for (int x = 0; x < m.width; ++x) {
            const std::uint8_t c = m.at(x, y);
            if (c == text_mask::ink && ring > 0) {
              for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) EXPECT_NE(m.at(x + dx, y + dy), text_mask::blank) << x << "," << y;
            }
            if (c != text_mask::outline) continue;
            bool near = false;
            for (int dy = -ring; dy <= ring; ++dy)
              for (int dx = -ring; dx <= ring; ++dx) {
                const int nx = x + dx, ny = y + dy;
                near = near || (nx >= 0 && ny >= 0 && nx < m.width && ny < m.height && m.at(nx, ny) == text_mask::ink);
              }
            EXPECT_TRUE(near) << x << "," << y;
          }
      }
}

// The baseline and the pen: "0" stands on the baseline, its ink from the
// pen's column plus its bearing; a second digit sets the ink one advance
// further; spaces take room but draw nothing.
TEST(font, letters_stand_on_the_baseline_one_advance_apart) {
  const font f = font::at_most(20);
  const text_mask zero = draw_text(f, "0", 0), two = draw_text(f, "00", 0), spaced = draw_text(f, "0 0", 0);
  const auto& glyph = f.letter(U'0');
  EXPECT_EQ(zero.baseline, glyph.top);
  EXPECT_EQ(zero.height, glyph.height);
  EXPECT_EQ(zero.width, glyph.width);
  EXPECT_EQ(zero.pen, -glyph.left);
  const int advance = glyph.advance;
  ASSERT_EQ(two.width, zero.width + advance);
  EXPECT_EQ(spaced.width, two.width + f.letter(U' ').advance);
  ASSERT_LE(zero.width, advance);  // the two digits' ink apart
  for (int y = 0; y < zero.height; ++y)
    for (int x = 0; x < zero.width; ++x) {
      EXPECT_EQ(two.at(x, y), zero.at(x, y));
      EXPECT_EQ(two.at(x + advance, y), zero.at(x, y));
    }
  // "µ" reaches below the baseline; the mask grows down for it.
  const text_mask micro = draw_text(f, "0\u00B5", 0);
  EXPECT_GT(micro.height, micro.baseline);
  EXPECT_EQ(micro.baseline, zero.baseline);
  // Nothing to draw: an empty mask.
  EXPECT_EQ(draw_text(f, "", 2).width, 0);
  EXPECT_EQ(draw_text(f, "   ", 2).cells.size(), 0u);
}
