// Gwyddion native files (.gwy): a tree of serialised objects, read as far as
// its images need, without reading the file whole.
//
//   GWYP                  4 bytes of magic (GWYO, an older kind, is not read)
//   an object             the rest of the file: a GwyContainer
//
// An object, little-endian throughout:
//
//   name     NUL-terminated type name: "GwyContainer", "GwyDataField", ...
//   size     u32: the bytes of its components, which follow; neither the
//            name nor the size itself counts
//   components, back to back, no padding, their number given by the size
//
// A component:
//
//   name     NUL-terminated
//   type     one byte, then its data:
//              b  a boolean byte       c  a char
//              i  i32                  q  i64
//              d  f64 (finite: a file holds no infinity or NaN)
//              s  NUL-terminated UTF-8
//              o  an object, nested
//              C I Q D S O  an array: a u32 count of items, then the items
//                (C is not NUL-terminated; there is no array of booleans)
//
// Components come in no particular order; one of a type not in this table
// cannot be skipped, so the file is refused. Every object ends inside its
// parent and its components end exactly at its size.
//
// The container holds flat string keys. Channel N (not necessarily
// contiguous) is:
//
//   /N/data         o  a GwyDataField: the image
//   /N/data/title   s  its title ("Topography [Left]"; titles may repeat)
//   /N/data/visible, /N/meta (a GwyContainer of strings), /N/mask (a
//   GwyDataField of its own), /N/data/log, graphs (/0/graph/graph/1),
//   selections and more: skipped.
//
// A GwyDataField:
//
//   xres, yres     i  samples a row, rows
//   xreal, yreal   d  width and height, finite, above 0, in si_unit_xy
//   xoff, yoff     d  where the field lies; left out when 0
//   si_unit_xy     o  GwySIUnit: one component, unitstr (s): "m", "A", ""
//   si_unit_z      o  GwySIUnit of the values
//   data           D  xres x yres doubles, row 0 the top of the picture,
//                     each row left to right; values already physical, in
//                     si_unit_z, with no prefix
//
// No forward or backward: a direction survives only in a title. A file
// Gwyddion loads needs no more than GWYP and a GwyContainer of /0/data,
// with xres, yres, xreal, yreal, si_unit_xy, si_unit_z and data, and
// /0/data/title; each object's size counted after its nested objects are
// serialised.
//
// This reader takes each /N/data as a channel named by its title (a title
// given before is told apart by " (N)"; none: "Channel N"), its planes read
// from the file at the offset of their doubles. It walks into the
// container, its data fields and their units only, never deeper, and skips
// everything else by its size; a unit with an SI prefix ("nm") is refused,
// as a Gwyddion file keeps its values in the unit itself.
#pragma once

#include <cstdint>

#include "formats/scan_format.h"

namespace stm2bmp {

// Its row of the table of formats: doubles, each plane where it lies.
extern const scan_format gwy_format;

}  // namespace stm2bmp
