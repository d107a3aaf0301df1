// Range scan and grey mapping: "level.bin" to one grey byte per sample in
// "temp.bin".
//
// The legacy mapping, the program's own:
//
//   grey = min(255, 280 x (sample - min) / range)     integer arithmetic
//
// Samples are unsigned: a levelled height below zero wrapped to a large value
// and maps to white. The constant 280 clips the top 3/35 of the range to 255.
//
// On request (--greys) a linear ramp between two heights instead, rounded to
// the nearest grey: the lowest and highest (full), two percentiles of the
// heights (clip), or two given heights (fixed).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "byte_stream.h"
#include "options.h"
#include "progress.h"

namespace stm2bmp {

struct grey_range {
  std::uint16_t min;
  std::uint16_t max;
  std::uint16_t range;  // max - min
};

// How many samples hold each of the 65536 heights.
using histogram = std::vector<std::uint32_t>;

// The first pass: the smallest and largest of `pixels` samples, compared as
// unsigned 16-bit values; the first sample sets both. Needs pixels >= 1. With
// `counts`, it also counts every height there (65536 entries).
grey_range scan_range(file_reader& tzpt, std::int32_t pixels, progress& meter = no_progress(),
                      histogram* counts = nullptr);

// The grey byte of one levelled sample, by the legacy mapping. A flat image
// (range 0) is all black.
std::uint8_t scale(std::uint8_t high, std::uint8_t low, const grey_range& r);

// The grey of every height, for the mapping pass. `counts` is needed for
// clip and only there.
using grey_table = std::array<std::uint8_t, 65536>;
grey_table make_grey_table(const grey_range& r, const grey_scale& greys = {}, const histogram* counts = nullptr);

// The heights at the `percent`-th and (100 - percent)-th percentiles:
// the smallest heights with more than `percent` % of the samples at or below
// them, and with at least (100 - percent) %.
std::pair<std::uint16_t, std::uint16_t> percentiles(const histogram& counts, double percent);

// How the mapping pass turns samples into greys: by the table, or, for the
// legacy mapping where the wide kernels run, by its arithmetic in double
// precision, which gives the table's greys for every sample from min to max.
class grey_mapping {
 public:
  grey_mapping(const grey_range& r, const grey_scale& greys = {}, const histogram* counts = nullptr);
  // The greys of n samples (big-endian) that lie from min to max.
  void map(const std::uint8_t* samples, std::uint8_t* greys, std::size_t n) const;

 private:
  grey_table table_{};
  grey_range range_;
  bool arithmetic_;
};

// Where the mapping pass hands each block of greys besides "temp.bin".
using grey_sink = std::function<void(const std::uint8_t* greys, std::size_t n)>;

// The second pass: seeks `tzpt` back to its start and writes the grey byte of
// each of its `pixels` samples to `tmpt`, and to `also` as well if given.
void map_greys(file_reader& tzpt, file_writer& tmpt, std::int32_t pixels, const grey_mapping& grey,
               progress& meter = no_progress(), const grey_sink& also = {});
inline void map_greys(file_reader& tzpt, file_writer& tmpt, std::int32_t pixels, const grey_range& r,
                      progress& meter = no_progress()) {
  map_greys(tzpt, tmpt, pixels, grey_mapping(r), meter);
}

}  // namespace stm2bmp
