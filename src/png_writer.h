// PNG pictures, as --format png and png16 ask, written in constant memory.
//
//   png     the bitmap's picture without its pad columns: `points` wide, top
//           row first (the last row of "temp.bin" first); 8-bit greyscale
//           with the grey palette, 8-bit indexed with a PLTE chunk of the
//           palette otherwise
//   png16   the levelled heights of "level.bin" as 16-bit greyscale, in the
//           same orientation
//
// The file, chunk after chunk; each chunk is its data's length (4 bytes,
// big-endian), its type (4 letters), the data, and the CRC-32 of type and
// data (4 bytes, big-endian):
//
//   offset  size        what
//        0     8        signature 89 50 4E 47 0D 0A 1A 0A
//        8    12 + 13   IHDR  width, height (4 bytes each), bit depth (8 or
//                             16), colour type (0 grey, 3 indexed),
//                             compression 0, filter 0, interlace 0
//             12 + 768  PLTE  256 entries of red, green, blue (indexed only)
//              12 + n   sCAL, pCAL, ...  other chunks, where asked for
//              12 + n   tEXt  a keyword, a zero byte, the text; one a text
//              12 + n   IDAT  the zlib stream: its header 78 01, then one
//                             chunk a band of rows, then its Adler-32
//                 12    IEND
//
// Each row is the filter byte 2 (Up) and the row less the row above it, byte
// by byte modulo 256 (the first row less nothing). The rows are deflated by
// ISA-L at its level 1 in bands of a few hundred kilobytes, each band on
// its own by one of a few threads and ended by a full flush, so the bands
// join into one stream. The chunks are written here rather than by libspng
// because libspng deflates with zlib only, about ten times slower on these
// rows than ISA-L, which also compresses them about as small.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "named.h"
#include "palette.h"
#include "picture/row_filter.h"
#include "progress.h"
#include "simd.h"

namespace stm2bmp {

// The picture a run writes: the bitmap (bitmap_writer.h), a PNG, or the
// heights as a Gwyddion file (gwy_writer.h).
enum class picture_format { bmp, png, png16, gwy };

inline constexpr named<picture_format> format_names[] = {
    {"bmp", picture_format::bmp},
    {"png", picture_format::png},
    {"png16", picture_format::png16},
    {"gwy", picture_format::gwy},
};

struct png_text {
  std::string keyword;  // 1 to 79 Latin-1 letters
  std::string text;     // printable ASCII
};

// Any other chunk before the pictures' rows, such as the physical scales
// sCAL and pCAL: its type (4 letters) and its data.
struct png_chunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

// The grey bytes of `tmpt` (points x lines, bottom row first) as an 8-bit
// PNG; each row through `drawn` if given, which also gives the width.
void write_png(const file_reader& tmpt, file_writer& out, std::int16_t points, std::int16_t lines,
               palette_name colours, const std::vector<png_text>& texts, progress& meter = no_progress(),
               kernels use = kernels::best, const std::vector<png_chunk>& chunks = {},
               const row_filter* drawn = nullptr);

// The same from `greys` in memory (a thumbnail), laid out as in "temp.bin".
void write_png(std::span<const std::uint8_t> greys, file_writer& out, std::int16_t points, std::int16_t lines,
               palette_name colours, const std::vector<png_text>& texts = {}, kernels use = kernels::best);

// The samples of `levelled` (points x lines, bottom row first, high byte
// first) as a 16-bit greyscale PNG.
void write_png16(const file_reader& levelled, file_writer& out, std::int16_t points, std::int16_t lines,
                 const std::vector<png_text>& texts, progress& meter = no_progress(), kernels use = kernels::best,
                 const std::vector<png_chunk>& chunks = {});

}  // namespace stm2bmp
