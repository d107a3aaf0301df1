// Heights held in memory, as an array of doubles holds a scan (row by row,
// the top row first), and the program's own scan image of them: 16-bit
// samples, high byte first, the bottom row first, which the stages read.
//
// Two mappings onto 16 bits:
//   - a scan's heights, each a stored value of its file times the channel's
//     scale (negative where the stored values fall as the heights rise): the
//     passes' value taken back (h / scale less the plane's origin rounds to
//     it, as a float or a whole count) and mapped as the command line maps
//     the plane (pass 2 of formats/plane_passes.h), so that the image is the
//     command line's bit for bit;
//   - any other heights, in double precision by the same rule:
//     q = round((h - lowest) x 65535 / (highest - lowest)).
// Either way the lowest and highest are of the finite heights; a
// non-finite height becomes 0, and heights all of one value all 0.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "scan_files.h"


namespace stm2bmp {

// The sizes the stages take, as a scan file's: 1 to 32767 samples a row, by
// 2 to 32767 rows. Throws run_error for others, naming `what`.
void check_array_size(std::int64_t points, std::int64_t lines, const std::string& what);

// How a scan's heights were made from its stored values.
struct stored_values {
  double scale = 0;    // the heights are the stored values times this; 0: not a scan's
  bool whole = false;  // the stored values are whole counts (else floats)
  double origin = 0;   // what the passes take off a stored value before it narrows to a float
};

struct height_mapping {
  stored_values stored;
  double zmin = 0, zmax = 0;  // the passes' lowest and highest value (less the origin), for a scan's heights
  double lo = 0, hi = 0;      // the lowest and highest finite height
  std::int64_t finite = 0;    // finite heights
  // What 0..65535 of the image spans in the heights' unit.
  double span() const {
    return stored.scale != 0 ? ((zmax + stored.origin) - (zmin + stored.origin)) * std::abs(stored.scale) : hi - lo;
  }
};

// The finite range of n heights.
height_mapping survey_heights(const double* h, std::size_t n, stored_values stored = {});

// One row of heights at a time onto 16 bits by `m`, as
// map_heights_to_image maps them: for a pass that takes the image a row at a
// time and keeps none of it.
class height_rows {
 public:
  explicit height_rows(const height_mapping& m);
  // n heights into 2n bytes, high byte first; `lo` and `hi` lowered and
  // raised to the lowest and highest of them.
  void map(const double* h, std::size_t n, std::uint8_t* out, std::int32_t* lo, std::int32_t* hi) const;
  // The lowest and highest step of all the heights, known without mapping
  // them: 0 and 65535, or 0 and 0 for heights of one value; none where the
  // span times 65535 is no finite double.
  std::optional<height_range> steps() const;

 private:
  using kernel = void (*)(const double*, std::size_t, double, double, double, double, double, std::uint8_t*,
                          std::int32_t*, std::int32_t*);
  kernel map_ = nullptr;
  double unscale_ = 0, origin_ = 0, lowest_ = 0, from_ = 0, range_ = 0;
};

// `lines` rows of `points` heights, the top row first, into the scan image
// `image` (2 x points x lines bytes), the bottom row first.
void map_heights_to_image(const double* h, std::int64_t points, std::int64_t lines, const height_mapping& m,
                          std::uint8_t* image);

// Runs band(from, to) over rows [0, lines) of `points` samples: on a few
// threads, a band of rows each, for an array of 4 MiB of heights and more
// (`threads_from` samples x 8: smaller only for tests), else on this one.
void in_bands(std::int64_t points, std::int64_t lines, const std::function<void(std::int64_t, std::int64_t)>& band,
              std::int64_t threads_from = std::int64_t{4} << 20);

}  // namespace stm2bmp
