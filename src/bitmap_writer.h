// The output bitmap: an 8-bit, uncompressed Windows bitmap with a grey palette.
// Every field is little-endian; nothing lies between the fields.
//
//   offset  size  field            value
//        0     2  bfType           0x4D42, the letters "BM"
//        2     4  bfSize           1078 + (points + offset) x lines, the file length
//        6     2  bfReserved1      0
//        8     2  bfReserved2      0
//       10     4  bfOffBits        1078 = 14 + 40 + 1024, where the rows begin
//       14     4  biSize           40
//       18     4  biWidth          points + offset (signed)
//       22     4  biHeight         lines (signed, positive: rows stored bottom-up)
//       26     2  biPlanes         1
//       28     2  biBitCount       8
//       30     4  biCompression    0
//       34     4  biSizeImage      (points + offset) x lines
//       38     4  biXPelsPerMeter  0
//       42     4  biYPelsPerMeter  0
//       46     4  biClrUsed        256
//       50     4  biClrImportant   256
//       54  1024  palette          entry g: blue, green, red, 0; the grey
//                                  palette has g, g, g
//     1078     -  rows             lines rows of points grey bytes, each
//                                  followed by offset pad bytes of 255 (white)
//
// The first row of "temp.bin" is the bottom row of the picture. A row
// filter (picture/row_filter.h) may draw on each row and widen it: then
// `points` is the width of its rows.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "io/file_writer.h"
#include "palette.h"
#include "picture/row_filter.h"

namespace stm2bmp {

inline constexpr std::uint32_t file_header_size = 14;
inline constexpr std::uint32_t info_header_size = 40;
inline constexpr std::uint32_t palette_size = 256 * 4;
inline constexpr std::uint32_t bf_off_bits = file_header_size + info_header_size + palette_size;
static_assert(bf_off_bits == 1078);

// The file's length, bfSize: at most 1078 + 32768 x 32767, below 2^31, and
// below 2^31 still for rows a filter widens by a few thousand pixels.
inline std::int64_t bitmap_length(std::int32_t points, std::int16_t lines, std::int16_t offset) {
  return bf_off_bits + (std::int64_t{points} + offset) * lines;
}

// The pad bytes that make a row of `points` bytes a multiple of four.
inline std::int16_t bitmap_pad(std::int32_t points) { return static_cast<std::int16_t>((4 - points % 4) % 4); }

// Both headers, bytes 0 to 53 of the file.
std::array<std::uint8_t, file_header_size + info_header_size> bitmap_headers(
    std::int32_t points, std::int16_t lines, std::int16_t offset);

// Writes the two headers as a record of 14 and one of 40 bytes, then the 256
// palette entries as records of 4.
void write_headers(file_writer& bmpt, std::int32_t points, std::int16_t lines, std::int16_t offset,
                   const palette& colours = stm2bmp::colours(palette_name::grey));

// The bitmap's rows as the mapping pass makes the greys, in any pieces: every
// `points` greys are followed by `offset` pad bytes of 255. The first row of
// "temp.bin" is the first row written, the bottom row of the picture.
class row_writer {
 public:
  row_writer(file_writer& bmpt, std::int16_t points, std::int16_t offset)
      : bmpt_(bmpt), points_(points), offset_(offset) {}
  // Each row of `points` greys through `drawn`, of `lines` rows: the row
  // drawn goes out, with the pad bytes its width needs.
  row_writer(file_writer& bmpt, std::int16_t points, std::int16_t lines, const row_filter& drawn);
  void add(const std::uint8_t* greys, std::size_t n);

 private:
  void add_drawn(const std::uint8_t* greys, std::size_t n);

  file_writer& bmpt_;
  std::int16_t points_;
  std::int16_t offset_;
  std::int32_t column_ = 0;  // in the row being written
  // With a filter: the greys of the row so far, the row drawn, and how many
  // rows are still to come.
  const row_filter* drawn_ = nullptr;
  std::vector<std::uint8_t> greys_, row_;
  std::int32_t rows_left_ = 0;
};

}  // namespace stm2bmp
