// Writes the glyph table (src/picture/glyph_table.h) of the pictures' labels:
// every letter they may need, rendered by FreeType as one-bit bitmaps, at
// each pixel size the labels come in.
//
//   make_glyphs FONT.ttf OUT.h
//
// Run at build time on the build machine, so the program carries the same
// pixels whatever system it is built for and runs on.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// From the smallest that stays legible to the largest a picture asks for,
// each about an eighth above the one before.
constexpr int sizes[] = {10, 11, 12, 13, 14, 16, 18, 20, 22, 25, 28, 32, 36, 40, 45, 50, 56, 64};

// Printable ASCII, and the signs of units and numbers beyond it: degree,
// micro, A with ring (angstrom), Omega, minus.
std::vector<char32_t> letters() {
  std::vector<char32_t> all;
  for (char32_t c = 0x20; c <= 0x7E; ++c) all.push_back(c);
  for (const char32_t c : {U'\u00B0', U'\u00B5', U'\u00C5', U'\u03A9', U'\u2212'}) all.push_back(c);
  return all;
}

struct rendered {
  char32_t code;
  int left, top, width, height, advance;
  std::size_t bits;
};


}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_glyphs FONT.ttf OUT.h\n";
    return 2;
  }
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, argv[1], 0, &face) != 0) {
    std::cerr << "make_glyphs: FreeType cannot open " << argv[1] << "\n";
    return 1;
  }
  FT_Int major = 0, minor = 0, patch = 0;
  FT_Library_Version(library, &major, &minor, &patch);

  std::ostringstream out;
  out << "// The glyph table, written by tools/make_glyphs.cpp at build time from\n"
      << "// " << face->family_name << " " << face->style_name << " by FreeType " << major << "." << minor << "."
      << patch << ": do not edit.\n"
      << "#pragma once\n\n#include <iterator>\n\n#include \"picture/glyph_table.h\"\n\n"
      << "namespace stm2bmp::glyph_table {\n";
  const std::vector<char32_t> codes = letters();
  for (const int size : sizes) {
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)) != 0) {
      std::cerr << "make_glyphs: no size " << size << " px\n";
      return 1;
    }
    std::vector<unsigned char> bytes;
    std::vector<rendered> glyphs;
    for (const char32_t code : codes) {
      const FT_UInt index = FT_Get_Char_Index(face, code);
      if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) {
        std::cerr << "make_glyphs: the font has no U+" << std::hex << static_cast<unsigned>(code) << "\n";
        return 1;
      }
      const FT_GlyphSlot slot = face->glyph;
      const FT_Bitmap& bitmap = slot->bitmap;
      if (bitmap.pixel_mode != FT_PIXEL_MODE_MONO && bitmap.rows > 0) {
        std::cerr << "make_glyphs: FreeType gave no one-bit bitmap\n";
        return 1;
      }
      // Cut to its ink: a space has none, and FreeType may leave blank rows
      // and columns around a letter.
      const auto ink = [&](int x, int y) {
        return (bitmap.buffer[static_cast<long>(y) * bitmap.pitch + x / 8] >> (7 - x % 8) & 1) != 0;
      };
      int left = static_cast<int>(bitmap.width), right = -1, top = static_cast<int>(bitmap.rows), bottom = -1;
      for (int y = 0; y < static_cast<int>(bitmap.rows); ++y)
        for (int x = 0; x < static_cast<int>(bitmap.width); ++x)
          if (ink(x, y)) {
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
          }
      const int width = right < 0 ? 0 : right - left + 1, height = right < 0 ? 0 : bottom - top + 1;
      glyphs.push_back({code, slot->bitmap_left + (right < 0 ? 0 : left), slot->bitmap_top - (right < 0 ? 0 : top),
                        width, height, static_cast<int>((slot->advance.x + 32) >> 6), bytes.size()});
      for (int y = 0; y < height; ++y)
        for (int b = 0; b < (width + 7) / 8; ++b) {
          unsigned byte = 0;
          for (int i = 0; i < 8; ++i) {
            const int x = b * 8 + i;
            if (x < width && ink(left + x, top + y)) byte |= 0x80u >> i;
          }
          bytes.push_back(static_cast<unsigned char>(byte));
        }
    }
    out << "\ninline constexpr std::uint8_t bits_" << size << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i)
      out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[i]) << ",";
    out << "\n    0};\n";
    out << "inline constexpr glyph glyphs_" << size << "[] = {\n";
    for (const rendered& g : glyphs)
      out << "    {U'\\x" << std::hex << static_cast<unsigned>(g.code) << std::dec << "', " << g.left << ", " << g.top
          << ", " << g.width << ", " << g.height << ", " << g.advance << ", " << g.bits << "},\n";
    out << "};\n";
  }
  out << "\ninline constexpr face faces[] = {\n";
  for (const int size : sizes) {
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
    const FT_Size_Metrics& m = face->size->metrics;
    out << "    {" << size << ", " << (m.ascender >> 6) << ", " << (m.descender >> 6) << ", glyphs_"
        << size << ", std::size(glyphs_" << size << "), bits_" << size << "},\n";
  }
  out << "};\n\n}  // namespace stm2bmp::glyph_table\n";
  FT_Done_Face(face);
  FT_Done_FreeType(library);

  std::ofstream file(argv[2], std::ios::binary);
  file << out.str();
  if (!file.flush()) {
    std::cerr << "make_glyphs: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
