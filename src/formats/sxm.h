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
//   :SCANIT_TYPE:          the samples: FLOAT (4 bytes) or DOUBLE (8), then
//     FLOAT MSBFIRST       MSBFIRST (high byte first) or LSBFIRST; FLOAT
//                          MSBFIRST where the key is missing
//   planes                 in the table's order, each lines rows of samples,
//                          already in the channel's unit; backward rows
//                          stored right to left
//
// The file is exactly the data offset plus the bytes of every plane.
#pragma once

#include <cstdint>

#include "formats/scan_format.h"

namespace stm2bmp {

// The header ends within the file's first bytes.
inline constexpr std::int64_t sxm_header_limit = std::int64_t{1} << 20;

// Its rows of the table of formats: big-endian float32 planes, exactly, the
// usual one, which the first bytes tell; and the other samples SCANIT_TYPE
// may give, which the header tells.
extern const scan_format sxm_format;
extern const scan_format sxm_f32le_format;
extern const scan_format sxm_f64be_format;
extern const scan_format sxm_f64le_format;

}  // namespace stm2bmp
