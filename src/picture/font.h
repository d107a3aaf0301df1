// Text in pixels: a label set in the glyph table's letters (glyph_table.h)
// and drawn, with an outline around its ink if asked, into a small mask.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "picture/glyph_table.h"

namespace stm2bmp {

// The letters at one pixel size.
class font {
 public:
  // The largest size of the table at or below `pixel_size`, or the smallest.
  static font at_most(int pixel_size);

  int size() const { return face_->pixel_size; }
  // How far the digits reach above the baseline (the height of "0").
  int digit_height() const;
  // The letter for `code`; "?" for one the table lacks.
  const glyph_table::glyph& letter(char32_t code) const;
  // Whether pixel x of row y (from the top) of the letter `g` is ink.
  bool pixel(const glyph_table::glyph& g, int x, int y) const;

 private:
  explicit font(const glyph_table::face& f) : face_(&f) {}
  const glyph_table::face* face_;
};

// The letters of `text`: UTF-8 where it is, and any byte outside a UTF-8
// sequence as the Latin-1 letter it stands for there (a unit of "\xB5m" is
// micrometres).
std::vector<char32_t> letters_of(std::string_view text);

// A label drawn: each cell blank, outline or ink, just large enough to hold
// the ink and its outline.
struct text_mask {
  enum cell : std::uint8_t { blank, outline, ink };
  std::int32_t width = 0, height = 0;
  // The row just below the ink of letters that stand on the baseline ("0"),
  // and the column the pen started at; either may lie outside the mask.
  std::int32_t baseline = 0, pen = 0;
  std::vector<std::uint8_t> cells;  // row by row, top row first

  std::uint8_t at(std::int32_t x, std::int32_t y) const {
    return cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
};

// `text` set in `f` and drawn, its ink ringed by `outline` pixels (0: none)
// of outline: every blank cell within that distance of ink. No ink (an
// empty or all-blank text) gives an empty mask.
text_mask draw_text(const font& f, std::string_view text, int outline);

}  // namespace stm2bmp
