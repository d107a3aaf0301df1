// Nanonis .sxm scan files.
//
//   :NANONIS_VERSION:      text header: ":KEY:" lines, each followed by its
//   2                      value lines, up to ":SCANIT_END:"
//   :SCAN_PIXELS:          samples per line, then lines (lines first in
//          160  160        version 1)
//   :SCAN_RANGE:           width and height in metres
//   :SCAN_DIR:             up (bottom line first) or down (top line first)
//   :DATA_INFO:            a tab-separated table: Channel Name Unit
//     Channel Name Unit    Direction Calibration Offset; Direction both is
//     Direction ...        a forward plane, then a backward one
//   :SCANIT_END:
//   (line ends) 1A 04      the data starts after these two bytes
//   planes                 in the table's order, each lines rows of samples
//                          big-endian float32, already in the channel's
//                          unit; backward rows stored right to left
//
// The file is exactly the data offset plus 4 bytes a sample of every plane.
#pragma once

#include <cstdint>
#include <span>

#include "formats/scan_plane.h"
#include "io/file_reader.h"

namespace stm2bmp {

inline constexpr std::int64_t sxm_header_limit = std::int64_t{1} << 20;

bool is_sxm(std::span<const std::uint8_t> first_bytes);

// The header of `in`, checked against the file's length; throws run_error
// naming the file and the fault.
scan_header read_sxm_header(file_reader& in);

}  // namespace stm2bmp
