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

#include "formats/scan_format.h"

namespace stm2bmp {

// The header ends within the file's first bytes.
inline constexpr std::int64_t sxm_header_limit = std::int64_t{1} << 20;

// Its row of the table of formats: big-endian float32 planes, exactly.
extern const scan_format sxm_format;

}  // namespace stm2bmp
