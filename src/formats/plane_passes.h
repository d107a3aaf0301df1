// The two passes that hand a scan file's plane on as the program's own scan
// image: rows of 16-bit samples, high byte first, no header (the layout of
// a legacy forward image), bottom row of the scanned area first, as every
// stage below the driver reads a scan.
//
//   pass 1   the plane's rows, as stored: the lowest and highest finite
//            height and the lines scanned (trailing lines without a finite
//            sample were never reached)
//   pass 2   the kept rows, bottom row first, each height z mapped to
//            q = round((z - zmin) x 65535 / (zmax - zmin)) in double
//            precision (for an inverted plane, whose stored values fall as
//            the heights rise, q = round((zmax - z) x 65535 / (zmax -
//            zmin))); a non-finite height in a kept row becomes 0, and a
//            plane of one height is all 0
//
// Floats are held as floats, 32-bit counts as integers: every one of them
// exactly (a float keeps 24 bits of a count).
//
// Both know a plane only as where its rows are, how a sample reads and
// which way round the rows are: no format.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include "formats/scan_format.h"
#include "io/file_reader.h"
#include "io/file_writer.h"
#include "simd.h"

namespace stm2bmp {

// A plane as stored: its rows from `offset` on, `stride` bytes apart.
struct stored_plane {
  std::int64_t offset = 0;   // the first byte of its first stored row
  std::int64_t samples = 0;  // per row
  std::int64_t lines = 0;    // rows stored
  sample_type type = sample_type::f32le;
  plane_rows rows;
  std::int64_t stride = 0;  // bytes from a row's start to the next's; 0: the rows one after the other
  bool inverted = false;  // higher stored values are lower heights: mapped the other way round
  // Doubles only: taken off each sample before it narrows to a float, so
  // that a plane far from zero keeps its detail (a float holds 24 bits of a
  // height, its offset included). The passes' heights are relative to it.
  double origin = 0;
};

// What pass 1 finds over the rows it is shown, in order.
struct survey {
  std::int64_t kept = 0;       // rows up to the last with a finite sample
  std::int64_t nonfinite = 0;  // non-finite samples in those rows
  std::int64_t infinite = 0;   // of those, the infinities
  std::int64_t seen_nonfinite = 0, seen_infinite = 0;
  double zmin = std::numeric_limits<double>::infinity();
  double zmax = -std::numeric_limits<double>::infinity();

  // Row `row`, `n` samples: floats, or 32-bit counts (all finite).
  void add(std::int64_t row, const float* z, std::size_t n);
  void add(std::int64_t row, const std::int32_t* z, std::size_t n);
  // The survey of the rows after these, `later`, added.
  void then(const survey& later);
};

// A row's samples as floats, for rows that come another way (inflated):
// the float and 16-bit types; null for 32-bit counts, which come only as
// stored.
using row_decoder = void (*)(const std::uint8_t* bytes, std::size_t n, float* z);
row_decoder decoder_for(sample_type type);

// A plane of doubles with its origin: the first finite sample of its first
// row (0 if it has none, and for other sample types). Reads that row.
stored_plane with_origin(const file_reader& in, stored_plane plane);

// Pass 1 over the first `rows` rows of `plane`. A plane of `threads_from`
// bytes and more is read on a few threads, which take its rows a stretch at
// a time; the survey is the same however many took part.
survey survey_plane(const file_reader& in, const stored_plane& plane, std::int64_t rows, std::int64_t threads_from);

// Pass 2: the rows that `s` kept mapped into `image`, bottom row first, a
// band of rows at a time, on a few threads for a plane of `threads_from`
// bytes and more; by the kernels `use` asks for.
void map_plane(const file_reader& in, const stored_plane& plane, const survey& s, file_writer& image,
               std::int64_t threads_from, kernels use = kernels::best);

// The rows that `s` kept as doubles (each the stored value as the passes
// hold it: a float, or a 32-bit count), the top row of the scanned area
// first and each row left to right, handed to `row(i, z)`: row i of them,
// `plane.samples` values. On a few threads for a plane of `threads_from`
// bytes and more, a band of rows each, so `row` takes rows from them at
// once.
void read_kept_rows(const file_reader& in, const stored_plane& plane, const survey& s, std::int64_t threads_from,
                    const std::function<void(std::int64_t, const double*)>& row);

}  // namespace stm2bmp
