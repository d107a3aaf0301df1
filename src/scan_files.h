// Scan files: the scan parameter file, the scan image file and the two
// intermediate files of a conversion.
//
// Scan parameter file "tp" + number; only four bytes are read:
//
//   offset  size  field   contents
//        0    30          not read
//       30     1  high1   high byte of `points`  (samples per row)
//       31     1  low1    low byte of `points`
//       32     2          not read
//       34     1  high2   high byte of `lines`   (rows per image)
//       35     1  low2    low byte of `lines`
//       36     -          not read
//
// Both values are signed 16-bit two's complement: 80 00 reads as -32768.
//
// Sample: an unsigned 16-bit height, two bytes, high byte first (01 02 is 258),
// in the scan image file and in "level.bin". Neither file has a header.
//
//   scan image file "tz" + number   forward image, then backward image, each
//                                   `lines` rows of `points` samples
//   "level.bin"                     the levelled chosen image, 2 x `pixels` bytes
//   "temp.bin"                      one grey byte per sample, `pixels` bytes
//
// The sample in row i, column j of the chosen image lies at byte
// `first` + 2 x (i x `points` + j).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "byte_stream.h"

namespace stm2bmp {

inline constexpr const char* level_file = "level.bin";
inline constexpr const char* temp_file = "temp.bin";
inline constexpr std::int64_t param_file_min_size = 36;

struct geometry {
  std::int16_t points;  // samples per row
  std::int16_t lines;   // rows per image
  std::int32_t pixels;  // points x lines
  std::int16_t offset;  // pad bytes that make a bitmap row a multiple of four
  std::int32_t first;   // byte offset of the chosen image in the scan image file
};

// The geometry from the four bytes as read and the direction key, 'f' or 'b'.
geometry derive_geometry(std::uint8_t high1, std::uint8_t low1, std::uint8_t high2,
                         std::uint8_t low2, char bias);

// Reads the geometry from the scan parameter file `tppt`. Refuses, with
// run_error, a file too short to hold it and a geometry with no image to
// convert (fewer than 1 point or 2 lines).
geometry read_geometry(file_reader& tppt, char bias);

// Byte positions of a geometry in 64 bits: they may pass 2^31 - 1.
inline std::int64_t image_bytes(const geometry& g) { return std::int64_t{2} * g.pixels; }
inline std::int64_t image_end(const geometry& g) { return g.first + image_bytes(g); }

// A read that finds no byte leaves `high` or `low` as it was.
inline void read_sample(file_reader& in, std::uint8_t& high, std::uint8_t& low) {
  in.get(high);
  in.get(low);
}

inline std::uint16_t sample_value(std::uint8_t high, std::uint8_t low) {
  return static_cast<std::uint16_t>(high << 8 | low);
}

inline void write_sample(file_writer& out, std::uint16_t value) {
  out.put(static_cast<std::uint8_t>(value >> 8));
  out.put(static_cast<std::uint8_t>(value & 0xFF));
}

// The sample at `bytes`, high byte first.
inline std::uint16_t sample_at(const std::uint8_t* bytes) { return sample_value(bytes[0], bytes[1]); }

// Visits the next `count` samples of `in`. Whole samples already in its buffer
// go to `run(bytes, n)` a block at a time; `run` returns how many of the n it
// took, at least one. A sample that straddles a refill, or lies past the end
// of the file, goes to `one()`, which reads it with read_sample: so the
// end-of-file rule holds byte for byte, and the passes can work on
// contiguous bytes instead of making a call per byte.
template <typename Run, typename One>
void for_each_sample(file_reader& in, std::int64_t count, Run&& run, One&& one) {
  while (count > 0) {
    const std::span<const std::uint8_t> held = in.window();
    const auto whole = static_cast<std::int64_t>(held.size() / 2);
    if (whole == 0) {
      one();
      --count;
      continue;
    }
    const std::size_t took = run(held.data(), static_cast<std::size_t>(std::min(count, whole)));
    in.consume(2 * took);
    count -= static_cast<std::int64_t>(took);
  }
}

}  // namespace stm2bmp
