// Plane levelling: subtracts from the chosen image the tilted plane through the
// averages of its edges and writes the result to "level.bin".
//
//   levelled(r, k) = (s(r, k) - trunc((r + 1) x gradient) - trunc(k x gradient2)) mod 65536
//
//   gradient  = (average of the last row - average of row 0) / lines
//   gradient2 = (average of the last column - average of column 0) / points,
//               both columns over rows 0 to lines - 2
//
// Averages are truncated integer quotients; the slopes are single precision;
// each plane term is the exact product of its counter and its slope,
// truncated toward zero.
#pragma once

#include <cstdint>
#include <string>

#include "byte_stream.h"
#include "options.h"
#include "progress.h"

namespace stm2bmp {

struct level_report {
  std::int64_t image_file_size;  // bytes in the scan image file as opened
  file_id image_file;            // which file it was
  std::int64_t clamped;          // heights that passed 65535 (never with edges)
  std::uint16_t lowest;          // the smallest and largest sample of "level.bin"
  std::uint16_t highest;
};

// Reads the image starting at byte `first` of the scan image file `stm` and
// writes "level.bin" in the working directory; closes both before it returns.
// Every method but edges rounds the levelled heights to integers and shifts
// them so that the lowest is 0; a height that would pass 65535 is clamped.
// Throws open_failure if either file cannot be opened, or if "level.bin" is
// the scan image file or one of `keep`; run_error if a read or write fails.
// Needs points >= 1 and lines >= 2.
level_report level(std::int32_t first, const std::string& stm, std::int16_t points,
                   std::int16_t lines, std::size_t buffer_size = default_buffer_size,
                   progress& meter = no_progress(), std::span<const file_id> keep = {},
                   level_method method = level_method::edges);

// The two slopes, exposed for the tests of their arithmetic.
float slope(std::uint16_t from, std::uint16_t to, std::int16_t count);
// A counter times a slope, formed exactly and truncated toward zero.
std::int32_t plane_term(std::int32_t counter, float slope);

}  // namespace stm2bmp
