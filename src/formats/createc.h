// Createc .dat scan files, in three variants told by their first bytes.
//
//   [Parameter]   key=value lines (Latin-1, CR LF); 16-bit little-endian
//                 integers from byte 16386 on
//   [Paramet32]   the same header; little-endian float32 from byte 16388 on
//   [Paramco32]   the header ends with "DATA" (at 16384, earlier in an edited
//                 file), and a zlib stream follows at once: one float that
//                 is no sample, then the planes as little-endian float32
//
// Many keys come as "Name / Name=value". Num.X and Num.Y: samples and
// lines; Length x[A], Length y[A]: the size in angstrom; Channels: the
// planes; Channelselectval: a bitmask of the quantities recorded (1
// topography, 2 current, ...); ImageYPosMax - 1: the lines scanned. The
// planes are every quantity's forward plane, then every one's backward plane,
// rows from the top of the area down, left to right in both directions; a
// few spare floats may follow them. Channels a multiple of that many planes:
// frames, one scan after the other, each laid out so (ScanXMode=1: forward
// planes only). The zlib stream ends with its Adler-32 check, which only
// the whole stream inflated shows.
//
// Samples are counts of the converters, which span +-10 V in 2^bits counts
// (bits from DAC-Type, "20bit"; the current's ADC counts are stored on the
// same scale). A height in angstrom, through the high-voltage amplifier and
// the piezo (angstrom per volt):
//   z = counts x 20 / 2^bits x GainZ x ZPiezoconst
// or, where those are missing, counts x Dacto[A]z x GainZ. A current in
// amperes, through the preamplifier's gain of 10^GainPre volts per ampere
// (the key "Gainpreamp / GainPre 10^"):
//   I = counts x 20 / 2^bits / 10^GainPre
// The other quantities stay counts: the header gives no unit for them.
#pragma once

#include <cstdint>

#include "formats/scan_format.h"

namespace stm2bmp {

// The header lies within the file's first bytes: its text in the 16384
// before the data, the mark of the compressed data at most there.
inline constexpr std::int64_t createc_header_size = 16384;

// Its rows of the table of formats, one a variant.
extern const scan_format createc_int16_format;
extern const scan_format createc_float_format;
extern const scan_format createc_packed_format;

}  // namespace stm2bmp
