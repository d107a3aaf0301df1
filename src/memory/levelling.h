// Levelling in memory: every method of level() on rows held in memory, read
// by a reader of memory and written into a file that lives in memory
// (io/memory_file.h), so that the passes are the ones a scan image file goes
// through, to the same bits.
//
// A sample that is not finite (NaN, an infinity) takes no part: each round
// it is given the height that the method's background has under it, and the
// image is levelled again, until those heights move by less than a unit.
// There such a sample leaves nothing of its own to fit: a least-squares
// estimate (the plane, poly, the edge averages) is then the one of the
// finite samples alone, a row's median lies within a few ranks of the finite
// samples' median, and the terraces' fit is that of the finite samples on
// the terraces found around the hole (which it may move a little). It comes
// out as it went in. The command line never has such samples: a scan file's non-finite
// heights are written as the lowest one, and levelled as that.
#pragma once

#include <cstdint>
#include <span>

#include "level.h"
#include "memory/heights.h"
#include "progress.h"

namespace stm2bmp {

// Levels `lines` rows of `points` samples (16-bit, high byte first, the
// bottom row first: a legacy forward image) held in `image` into `out`, as
// many bytes, as level() levels a scan image file; the same report.
level_report level_in_memory(std::span<const std::uint8_t> image, std::int16_t points, std::int16_t lines,
                             const level_request& request, std::span<std::uint8_t> out,
                             progress& meter = no_progress());

// What levelling heights gave.
struct heights_levelled {
  level_report report;
  // What the levelled heights span, from 0 (the lowest) up, in the heights'
  // unit: a scan file's 16-bit picture spans as much.
  double z_span = 0;
  std::int64_t masked = 0;  // non-finite samples, which took no part
  std::int32_t rounds = 1;  // levellings it took
};

// Levels `lines` rows of `points` heights, the top row first, from `in`
// into `out` (another array as large, apart from `in`), fitted onto
// 0..z_span as a scan file's heights are; `stored` as in memory/heights.h: a
// scan's heights give the command line's bits. A non-finite height takes no part and comes
// out as it went in. Memory: `out`, whose first quarter holds the scan
// image of `in` while it levels, and a quarter of `in` for the levelled
// image, given back as `out` fills.
heights_levelled level_heights(const double* in, std::int64_t points, std::int64_t lines,
                               const level_request& request, stored_values stored, double* out,
                               progress& meter = no_progress());

}  // namespace stm2bmp
