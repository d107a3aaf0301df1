// RHK SM4 scan files (.sm4): numbers little-endian, text UTF-16LE. Objects
// are found through records of 12 bytes: u32 type, u32 offset from the
// file's start, u32 size (size 0: the object is absent); an object's own
// records follow it.
//
//   0    u16      56: the bytes of the file header after this field
//   2    36 B     "STiMage 005.004 1" (its first 12 characters tell the file)
//   38   u32      pages
//   42   u32      records at 58
//   46   u32      12: the bytes of a record
//   58   records  type 1: the page index header
//
//   page index header (16 B)   u32 pages, u32 records; its records: type 2,
//                              the page index
//   page index                 a page after the other: 16 B id, u32 data type
//                              (0 an image, 1 a spectrum, ...), u32 source,
//                              u32 records, u32 version, then its records:
//                              type 3 the page header, 4 the page's data
//   page header (180 B)        4 u32 page type (1 topography), 24 u32 samples
//                              a line, 28 u32 lines, 36 u32 scan direction (0
//                              right: forward, 1 left: backward), 44 u32
//                              bytes of data (4 x samples x lines), 56 and 60
//                              f32 metres a sample and a line (their sign
//                              aside), 64 f32 z scale (the unit's worth of a
//                              count: negative for the topography), 80 f32 z
//                              offset, 2 u16 strings, 112 u32 records; its
//                              records: type 10 the strings
//   strings                    each a u16 count of UTF-16 units, then the
//                              units: 0 the label, 7, 8 and 9 the x, y and z
//                              units, 13 the lines completed ("0256")
//   page data                  samples x lines i32 counts, a row after the
//                              other, each stored right to left; the first
//                              row is the top of the area where the y scale
//                              is negative (every real file), the bottom
//                              where it is positive
//
// A height is count x z scale + z offset. A channel is the pages of one
// label: the right page its forward plane, the left page its backward one,
// stored the same way round. A file of spectra only holds no image page.
#pragma once

#include <cstdint>

#include "formats/scan_format.h"

namespace stm2bmp {

// Its row of the table of formats: 32-bit counts, each plane where its page
// puts it.
extern const scan_format sm4_format;

}  // namespace stm2bmp
