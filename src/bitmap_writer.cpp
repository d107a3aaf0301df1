// The bitmap's headers, palette and padded rows.
#include "bitmap_writer.h"

#include <algorithm>

namespace stm2bmp {
namespace {

void put_u16le(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32le(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i) & 0xFF);
}

// Signed fields go out as their two's complement bit pattern.
void put_i32le(std::uint8_t* at, std::int32_t value) { put_u32le(at, static_cast<std::uint32_t>(value)); }

}  // namespace

std::array<std::uint8_t, file_header_size + info_header_size> bitmap_headers(
    std::int32_t points, std::int16_t lines, std::int16_t offset) {
  // Formed in 32 bits, so rows of 32768 bytes (points = 32767) stay positive.
  const std::int32_t width = points + offset;
  const std::uint32_t size_image = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(lines);
  const auto file_size = static_cast<std::uint32_t>(bitmap_length(points, lines, offset));

  std::array<std::uint8_t, file_header_size + info_header_size> h{};
  std::uint8_t* const file_header = &h[0];
  put_u16le(&file_header[0], 0x4D42);                   //  0 bfType "BM"
  put_u32le(&file_header[2], file_size);                 //  2 bfSize, no gap after bfType
  put_u16le(&file_header[6], 0);                         //  6 bfReserved1
  put_u16le(&file_header[8], 0);                         //  8 bfReserved2
  put_u32le(&file_header[10], bf_off_bits);              // 10 bfOffBits

  std::uint8_t* const info_header = &h[file_header_size];
  put_u32le(&info_header[0], info_header_size);  // 14 biSize
  put_i32le(&info_header[4], width);             // 18 biWidth
  put_i32le(&info_header[8], lines);             // 22 biHeight, positive: bottom-up
  put_u16le(&info_header[12], 1);                // 26 biPlanes
  put_u16le(&info_header[14], 8);                // 28 biBitCount
  put_u32le(&info_header[16], 0);                // 30 biCompression: none
  put_u32le(&info_header[20], size_image);       // 34 biSizeImage
  put_i32le(&info_header[24], 0);                // 38 biXPelsPerMeter
  put_i32le(&info_header[28], 0);                // 42 biYPelsPerMeter
  put_u32le(&info_header[32], 256);              // 46 biClrUsed
  put_u32le(&info_header[36], 256);              // 50 biClrImportant
  return h;
}

void write_headers(file_writer& bmpt, std::int32_t points, std::int16_t lines, std::int16_t offset,
                   const palette& colours) {
  const auto h = bitmap_headers(points, lines, offset);
  bmpt.write(&h[0], file_header_size);
  bmpt.write(&h[file_header_size], info_header_size);
  for (const rgb& c : colours) {
    const std::uint8_t entry[4] = {c.blue, c.green, c.red, 0};  // rgbBlue, rgbGreen, rgbRed, rgbReserved
    bmpt.write(entry, sizeof entry);
  }
}

row_writer::row_writer(file_writer& bmpt, std::int16_t points, std::int16_t lines, const row_filter& drawn)
    : bmpt_(bmpt),
      points_(points),
      offset_(bitmap_pad(drawn.width())),
      drawn_(&drawn),
      greys_(static_cast<std::size_t>(points)),
      row_(static_cast<std::size_t>(drawn.width() + offset_), 255),
      rows_left_(lines) {}

// The rows come bottom row first: the first is `lines` - 1 rows below the
// top.
void row_writer::add_drawn(const std::uint8_t* greys, std::size_t n) {
  while (n > 0) {
    const std::size_t take = std::min(n, static_cast<std::size_t>(points_ - column_));
    std::copy(greys, greys + take, greys_.begin() + column_);
    greys += take;
    n -= take;
    column_ += static_cast<std::int32_t>(take);
    if (column_ == points_) {
      drawn_->apply(greys_.data(), --rows_left_, row_.data());  // the pad bytes stay 255
      bmpt_.write(row_.data(), row_.size());
      column_ = 0;
    }
  }
}

void row_writer::add(const std::uint8_t* greys, std::size_t n) {
  if (drawn_ != nullptr) {
    add_drawn(greys, n);
    return;
  }
  constexpr std::uint8_t white[4] = {255, 255, 255, 255};  // offset is 3 at most
  while (n > 0) {
    const std::size_t take = std::min(n, static_cast<std::size_t>(points_ - column_));
    bmpt_.write(greys, take);
    greys += take;
    n -= take;
    column_ += static_cast<std::int32_t>(take);
    if (column_ == points_) {
      bmpt_.write(white, static_cast<std::size_t>(offset_));
      column_ = 0;
    }
  }
}

}  // namespace stm2bmp
