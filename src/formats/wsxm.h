// WSxM image files (.stp, .top), one image a file.
//
//   WSxM file copyright UAM      line 1, any vendor after "copyright "
//   SxM Image file               line 2: an image (curves say otherwise)
//   Image header size: 4607      line 3; not trusted: some writers get it
//                                wrong, and the data follows the end mark
//   [Control]                    "[Section]" lines, "Key: value" lines
//       X Amplitude: 600 nm      (split at the first colon), blank lines;
//       Y Amplitude: 600 nm      Latin-1 text, CR LF line ends
//   [General Info]
//       Acquisition channel: Topography
//       Image Data Type: double  short or integer (i16, also where the
//                                line is missing), float (f32), double (f64)
//       Number of columns: 256   samples a line
//       Number of rows: 256
//       X scanning direction: Forward    Forward or Backward
//       Y scanning direction: Up         Up or Down (said by --info only)
//       Z Amplitude: 13.7008 nm  what the stored span is worth
//   [Header end]                 the data starts after this line's end
//   columns x rows values, little-endian; trailing bytes may follow
//
// A stored value is worth Z Amplitude / (max - min) of the stored values
// themselves, whatever their type (a double already in nanometres too).
// The lateral size is X Amplitude by Y Amplitude (Y missing: as X), each in
// its own unit: an SI prefix and a unit (nm, pm, µm as Latin-1 B5, Å as C5,
// and so on), or "a.u." for none.
//
// The first stored value is the bottom-right corner of the picture: the
// array turned by 180 degrees, rows and every row reversed, whichever way
// the scanning direction lines say it was scanned.
#pragma once

#include <cstdint>

#include "formats/scan_format.h"

namespace stm2bmp {

// The header ends within the file's first bytes.
inline constexpr std::int64_t wsxm_header_limit = std::int64_t{1} << 20;

// Its rows of the table of formats, one a type of the data. The 16-bit row
// tells the files (the type is in the header).
extern const scan_format wsxm_int16_format;
extern const scan_format wsxm_float_format;
extern const scan_format wsxm_double_format;

// A WSxM file that holds no image (a curve), told by its first bytes.
bool is_wsxm_other(std::span<const std::uint8_t> first_bytes);

}  // namespace stm2bmp
