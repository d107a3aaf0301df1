// Range scan and grey mapping: "level.bin" to one grey byte per sample in
// "temp.bin".
//
//   grey = min(255, 280 x (sample - min) / range)     integer arithmetic
//
// Samples are unsigned: a levelled height below zero wrapped to a large value
// and maps to white. The constant 280 clips the top 3/35 of the range to 255.
#pragma once

#include <cstdint>

#include "byte_stream.h"
#include "progress.h"

namespace stm2bmp {

struct grey_range {
  std::uint16_t min;
  std::uint16_t max;
  std::uint16_t range;  // max - min
};

// The first pass: the smallest and largest of `pixels` samples, compared as
// unsigned 16-bit values; the first sample sets both. Needs pixels >= 1.
grey_range scan_range(file_reader& tzpt, std::int32_t pixels, progress& meter = no_progress());

// The grey byte of one levelled sample. A flat image (range 0) is all black.
std::uint8_t scale(std::uint8_t high, std::uint8_t low, const grey_range& r);

// The second pass: seeks `tzpt` back to its start and writes the grey byte of
// each of its `pixels` samples to `tmpt`.
void map_greys(file_reader& tzpt, file_writer& tmpt, std::int32_t pixels, const grey_range& r,
               progress& meter = no_progress());

}  // namespace stm2bmp
