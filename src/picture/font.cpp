// The glyph table's letters, and labels drawn with them.
#include "picture/font.h"

#include <algorithm>
#include <limits>

#include "picture/glyph_table_data.h"  // generated at build time by tools/make_glyphs.cpp

namespace stm2bmp {

font font::at_most(int pixel_size) {
  const glyph_table::face* chosen = &glyph_table::faces[0];
  for (const glyph_table::face& f : glyph_table::faces)
    if (f.pixel_size <= pixel_size) chosen = &f;
  return font(*chosen);
}

const glyph_table::glyph& font::letter(char32_t code) const {
  const glyph_table::glyph* first = face_->glyphs;
  const glyph_table::glyph* last = first + face_->count;
  const auto* found =
      std::lower_bound(first, last, code, [](const glyph_table::glyph& g, char32_t c) { return g.code < c; });
  if (found != last && found->code == code) return *found;
  return code == U'?' ? *first : letter(U'?');
}

int font::digit_height() const { return letter(U'0').top; }

std::vector<char32_t> letters_of(std::string_view text) {
  std::vector<char32_t> out;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const auto follows = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < text.size();) {
    const std::uint8_t b = byte(i);
    if (b >= 0xC2 && b <= 0xDF && follows(i + 1)) {
      out.push_back(char32_t{b & 0x1Fu} << 6 | (byte(i + 1) & 0x3Fu));
      i += 2;
      continue;
    }
    if (b >= 0xE0 && b <= 0xEF && follows(i + 1) && follows(i + 2)) {
      const char32_t c = char32_t{b & 0x0Fu} << 12 | char32_t{byte(i + 1) & 0x3Fu} << 6 | (byte(i + 2) & 0x3Fu);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        out.push_back(c);
        i += 3;
        continue;
      }
    }
    out.push_back(b);  // ASCII, or a Latin-1 byte
    ++i;
  }
  return out;
}

bool font::pixel(const glyph_table::glyph& g, int x, int y) const {
  const std::size_t row_bytes = (g.width + 7u) / 8u;
  const std::uint8_t b =
      face_->bits[g.bits + static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(x) / 8];
  return (b >> (7 - x % 8) & 1) != 0;
}

text_mask draw_text(const font& f, std::string_view text, int outline) {
  struct placed {
    const glyph_table::glyph* g;
    int x;  // of the pen
  };
  std::vector<placed> set;
  int pen = 0;
  int left = std::numeric_limits<int>::max(), right = std::numeric_limits<int>::min();
  int top = std::numeric_limits<int>::min(), bottom = std::numeric_limits<int>::max();  // above the baseline
  for (const char32_t c : letters_of(text)) {
    const glyph_table::glyph& g = f.letter(c);
    set.push_back({&g, pen});
    if (g.width > 0 && g.height > 0) {
      left = std::min(left, pen + g.left);
      right = std::max(right, pen + g.left + g.width);
      top = std::max(top, int{g.top});
      bottom = std::min(bottom, g.top - g.height);
    }
    pen += g.advance;
  }
  text_mask m;
  if (left > right) return m;  // no ink
  m.width = right - left + 2 * outline;
  m.height = top - bottom + 2 * outline;
  m.pen = outline - left;
  m.baseline = outline + top;
  m.cells.assign(static_cast<std::size_t>(m.width) * static_cast<std::size_t>(m.height), text_mask::blank);
  const auto cell = [&](int x, int y) -> std::uint8_t& {
    return m.cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(m.width) + static_cast<std::size_t>(x)];
  };
  for (const placed& p : set)
    for (int y = 0; y < p.g->height; ++y)
      for (int x = 0; x < p.g->width; ++x)
        if (f.pixel(*p.g, x, y)) cell(m.pen + p.x + p.g->left + x, m.baseline - p.g->top + y) = text_mask::ink;
  if (outline > 0) {
    // A round ring: the cells within `outline` of an ink cell, a little
    // beyond the circle so that a ring of 1 takes the diagonals too.
    const int reach = outline * outline + outline;
    const std::vector<std::uint8_t> inked = m.cells;
    for (int y = 0; y < m.height; ++y)
      for (int x = 0; x < m.width; ++x) {
        if (inked[static_cast<std::size_t>(y) * static_cast<std::size_t>(m.width) + static_cast<std::size_t>(x)] !=
            text_mask::ink)
          continue;
        for (int dy = -outline; dy <= outline; ++dy)
          for (int dx = -outline; dx <= outline; ++dx)
            if (dx * dx + dy * dy <= reach && cell(x + dx, y + dy) == text_mask::blank)
              cell(x + dx, y + dy) = text_mask::outline;
      }
  }
  return m;
}

}  // namespace stm2bmp
