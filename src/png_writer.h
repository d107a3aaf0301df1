// PNG pictures, as --format png and png16 ask, written with libspng row by
// row in constant memory.
//
//   png     the bitmap's picture without its pad columns: `points` wide, top
//           row first (the last row of "temp.bin" first); 8-bit greyscale
//           with the grey palette, 8-bit indexed with a PLTE chunk of the
//           palette otherwise
//   png16   the levelled heights of "level.bin" as 16-bit greyscale, in the
//           same orientation
//
// Both carry tEXt chunks saying how they were made. Compression: zlib level 1
// and the Up filter on every row, which keep the encoder fast.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "named.h"
#include "palette.h"
#include "progress.h"

namespace stm2bmp {

// The picture a run writes: the bitmap (bitmap_writer.h), or a PNG.
enum class picture_format { bmp, png, png16 };

inline constexpr named<picture_format> format_names[] = {
    {"bmp", picture_format::bmp},
    {"png", picture_format::png},
    {"png16", picture_format::png16},
};

struct png_text {
  std::string keyword;  // 1 to 79 Latin-1 letters
  std::string text;     // printable ASCII
};

inline constexpr int png_compression_level = 1;

// The grey bytes of `tmpt` (points x lines, bottom row first) as an 8-bit PNG.
void write_png(file_reader& tmpt, file_writer& out, std::int16_t points, std::int16_t lines, palette_name colours,
               const std::vector<png_text>& texts, progress& meter = no_progress());

// The samples of `levelled` (points x lines, bottom row first, high byte
// first) as a 16-bit greyscale PNG.
void write_png16(file_reader& levelled, file_writer& out, std::int16_t points, std::int16_t lines,
                 const std::vector<png_text>& texts, progress& meter = no_progress());

}  // namespace stm2bmp
