// The shape of the glyph table that tools/make_glyphs.cpp writes at build
// time: the letters the pictures' labels need, rendered by FreeType from
// DejaVu Sans Bold at a few pixel sizes as one-bit bitmaps. The table is
// made on the build machine and compiled into every build of the program,
// so that the labels are the same pixels on every system it runs on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stm2bmp::glyph_table {

// One letter at one size. Its bitmap is `height` rows of `width` pixels,
// each row ceil(width / 8) bytes, the leftmost pixel in the highest bit,
// from `bits` on in its face's bytes. The bitmap's left edge lies `left`
// pixels right of the pen, its top row `top` rows above the baseline; the
// pen moves on by `advance`.
struct glyph {
  char32_t code;
  std::int16_t left, top;
  std::uint16_t width, height;
  std::int16_t advance;
  std::uint32_t bits;
};

// Every letter at one pixel size (the em square), sorted by code; ascender
// and descender (negative) as the font's metrics give them at that size.
struct face {
  std::int16_t pixel_size, ascender, descender;
  const glyph* glyphs;
  std::size_t count;
  const std::uint8_t* bits;
};

}  // namespace stm2bmp::glyph_table
