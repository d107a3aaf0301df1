// Gwyddion files (.gwy), as --format gwy asks: the levelled heights of
// "level.bin" as one data field of doubles, written in one pass in constant
// memory. The layout is the one the reader follows (formats/gwy.h); little-
// endian, strings NUL-terminated, each object its type's name, the u32 byte
// count of its components, and the components. In this order:
//
//   GWYP
//   GwyContainer                   size: everything below
//     /0/data         o  GwyDataField   size: its seven components
//                          xres        i  points
//                          yres        i  lines
//                          xreal       d  the width, in si_unit_xy
//                          yreal       d  the height
//                          si_unit_xy  o  GwySIUnit { unitstr s }
//                          si_unit_z   o  GwySIUnit { unitstr s }
//                          data        D  points x lines doubles: row 0 the
//                                         top of the picture (the last row
//                                         of "level.bin"), each row left to
//                                         right; a sample's value is its
//                                         16-bit height times `step`, plus
//                                         `low`
//     /0/data/title   s  the title
//     /0/meta         o  GwyContainer of strings (s), one a key; left out
//                        where there is none
//
// Every size follows from the sizes, the title and the metadata, which are
// known before the first double: the file is written front to back, the
// doubles a band of rows at a time. A component's place in an object does
// not matter to a reader; this order puts the data field first, as the
// smallest file that Gwyddion loads has it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "progress.h"

namespace stm2bmp {

// What a .gwy file says beside the heights.
struct gwy_field {
  std::string title;
  std::string xy_unit, z_unit;   // units without a prefix ("m", "A"); "" for none
  double width = 0, height = 0;  // xreal and yreal, in xy_unit: finite, above 0
  double step = 1;               // a step of "level.bin" in z_unit: finite, 0 or above
  double low = 0;                // what 0 of "level.bin" stands for, in z_unit: finite
  std::vector<std::pair<std::string, std::string>> meta;  // /0/meta, in this order
};

// The file's length in bytes for `points` x `lines` heights.
std::int64_t gwy_length(std::int64_t points, std::int64_t lines, const gwy_field& field);

// Throws run_error if the file cannot hold what `field` says of `points` x
// `lines` heights: an object past 4 GiB (its size is 32 bits), sizes that
// are not finite and above 0, a step or a lowest height that could make a
// value that is not finite (a file holds none), or a text holding a zero
// byte, which would end it early.
void check_gwy(std::int64_t points, std::int64_t lines, const gwy_field& field);

// The heights of `levelled` (points x lines, bottom row first, high byte
// first) as a .gwy file; check_gwy() first.
void write_gwy(const file_reader& levelled, file_writer& out, std::int16_t points, std::int16_t lines,
               const gwy_field& field, progress& meter = no_progress());

}  // namespace stm2bmp
