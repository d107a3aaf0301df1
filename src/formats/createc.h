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
// few spare floats may follow them. Heights are DAC counts: in angstrom
//   z = counts x 20 / 2^bits x GainZ x ZPiezoconst    (bits from DAC-Type)
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "formats/scan_plane.h"
#include "io/file_reader.h"
#include "io/file_writer.h"

namespace stm2bmp {

// The header lies within the file's first bytes: its text in the 16384
// before the data, the mark of the compressed data at most there.
inline constexpr std::int64_t createc_header_size = 16384;

bool is_createc(std::span<const std::uint8_t> first_bytes);

// The header of `in`; throws run_error naming the file and the fault.
scan_header read_createc_header(file_reader& in);

// Inflates the compressed data of `in` as far as plane `p` and writes its
// first `rows` rows into `out`, little-endian float32 as stored, showing
// each to `row(r, bytes)` on its way. Throws run_error if the stream ends or
// is damaged before that.
void unpack_createc_rows(file_reader& in, const scan_header& h, const plane_choice& p, std::int64_t rows,
                         file_writer& out, const std::function<void(std::int64_t, const std::uint8_t*)>& row);

}  // namespace stm2bmp
