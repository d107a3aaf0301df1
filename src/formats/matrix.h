// Omicron MATRIX images: one channel a file (x--1_1.Z_mtrx, x--1_1.I_mtrx,
// ...), its sizes and scale in the experiment's parameter log beside it
// (x_0001.mtrx). Little-endian throughout; a string is a u32 count of
// UTF-16 units and the text; a value is a 4-byte tag and the value: GNOL
// i32, LOOB u32 boolean, BUOD f64, GRTS string. A block is a 4-byte id, a
// u32 length, an 8-byte time (not for the ids REFX NACS TCID SCHC TSNI
// SXNC LNEG) and `length` bytes.
//
// The image file
//   0    ONTMATRX0101
//   12   TLKB, u32 length (the file's size less 28), 8-byte time
//   28   4 bytes
//   32   blocks of id, u32 length and content (no time), within TLKB:
//          CSED  20 bytes, u32 samples intended, u32 samples captured,
//                the type "SI32", ...
//          ATAD  the captured samples, i32, in time order
//
// The parameter file: ONTMATRX0101, then blocks to DEOE, replayed in order.
//   APEE  4 bytes, u32 groups; each a name ("XYScanner"), u32 properties,
//         each a name, a unit, 4 bytes and a value
//   DOMP  a change: 4 bytes, instance, property, unit, 4 bytes, a value
//   YSCC  4 bytes, then blocks: TCID (8 bytes, u32 n, n x (16 bytes and 2
//         strings), u32 channels, each 4 bytes, u32 number, 8 bytes, name,
//         unit) and REFX (to its end: 4 bytes, u32 number, function, unit,
//         u32 n, n x (name, value))
//   FERB  an image file written: 4 bytes, its name
// An image's parameters are the state at the FERB that names it.
// XYScanner gives Points, Lines, Width and Height (metres), X_Retrace and
// Y_Retrace. A channel's values are its REFX function of the count:
// TFF_Linear1D (raw - Offset) / Factor, TFF_MultiLinear1D (raw - Offset) x
// (Raw_1 - PreOffset) / (NeutralFactor x PreFactor).
//
// Samples intended: Points x (1 + X_Retrace) x Lines x (1 + Y_Retrace),
// in time order: each line its Points trace samples left to right, then
// its retrace samples right to left; the up frame's Lines lines from the
// bottom of the area, then (Y_Retrace) the down frame's from the top. An
// unfinished scan captured fewer: the last in time are missing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "formats/scan_format.h"

namespace stm2bmp {

// A string longer than this many UTF-16 units is refused.
inline constexpr std::int64_t matrix_longest_string = 10000;
// A parameter block read whole is at most this long; the others are
// skipped unread.
inline constexpr std::int64_t matrix_largest_block = std::int64_t{1} << 20;

// The parameter file of an image, from the image's path ("d/x--1_1.Z_mtrx"
// gives "d/x_0001.mtrx"), and its channel ("Z"): empty where the name is
// not <prefix>--<run>_<cycle>.<channel>_mtrx.
struct matrix_names {
  std::string parameters;
  std::string channel;
};
matrix_names matrix_names_of(const std::string& image_path);

// Its row of the table of formats: 32-bit integers, interleaved trace and
// retrace lines, an unfinished scan's file ending with its last sample.
extern const scan_format matrix_format;

// The parameter file, which is no scan: told by its first bytes.
bool is_matrix_parameters(std::span<const std::uint8_t> first_bytes);

}  // namespace stm2bmp
