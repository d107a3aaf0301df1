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

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "progress.h"
#include "scan_files.h"
#include "simd.h"

namespace stm2bmp {

// Which heights become which greys.
struct grey_scale {
  enum class kind {
    legacy,  // 280 steps over the range, clipped at 255
    full,    // lowest black, highest white
    clip,    // the `percent`-th percentile black, the (100 - percent)-th white
    fixed,   // `lo` and below black, `hi` and above white
  };
  kind k = kind::legacy;
  double percent = 0.5;
  std::uint16_t lo = 0;
  std::uint16_t hi = 65535;
};

// The range scan, a pass of its own: the smallest and largest of `pixels`
// samples, compared as unsigned 16-bit values; the first sample sets both.
// Needs pixels >= 1. The run finds them as levelling writes them (and counts
// the heights for a percentile clip there too); this is the same rule on
// its own, which the mapping's tests stand on.
height_range scan_range(file_reader& tzpt, std::int32_t pixels, progress& meter = no_progress());

// The count of every height of `pixels` samples of "level.bin", for a
// percentile clip where levelling could not count them.
histogram count_heights(file_reader& tzpt, std::int32_t pixels, progress& meter = no_progress());

// The grey byte of one levelled sample, by the legacy mapping. A flat image
// (range 0) is all black.
std::uint8_t scale(std::uint8_t high, std::uint8_t low, const height_range& r);

// The grey of every height, for the mapping pass. `counts` is needed for
// clip and only there.
using grey_table = std::array<std::uint8_t, 65536>;
grey_table make_grey_table(const height_range& r, const grey_scale& greys = {}, const histogram* counts = nullptr);

// The heights of "level.bin" that grey 0 and grey 255 stand for: where
// the ramp from black to white starts and ends (the legacy mapping reaches
// white at 255/280 of the range; a step or a flat image has both ends at
// its one height).
std::pair<double, double> grey_ends(const height_range& r, const grey_scale& greys = {},
                                    const histogram* counts = nullptr);

// The heights at the `percent`-th and (100 - percent)-th percentiles:
// the smallest heights with more than `percent` % of the samples at or below
// them, and with at least (100 - percent) %.
std::pair<std::uint16_t, std::uint16_t> percentiles(const histogram& counts, double percent);

// How the mapping pass turns samples into greys: by the table; or, for the
// legacy mapping of a range of 281 and more, by its arithmetic with one
// multiplication, which gives the table's greys for every sample from min to
// max, in the kernels `use` asks for; or, for a linear ramp where the wide
// kernels serve, by its own arithmetic, which gives the table's greys for
// every height.
class grey_mapping {
 public:
  grey_mapping(const height_range& r, const grey_scale& greys = {}, const histogram* counts = nullptr,
               kernels use = kernels::best);
  // The greys of n samples (big-endian) that lie from min to max.
  void map(const std::uint8_t* samples, std::uint8_t* greys, std::size_t n) const;

 private:
  using arithmetic = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, std::uint16_t, std::uint32_t);
  grey_table table_{};
  height_range range_;
  arithmetic arithmetic_ = nullptr;  // the legacy arithmetic, if it serves
  std::uint32_t multiplier_ = 0;
  using ramp = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, std::uint16_t, std::int32_t);
  ramp ramp_ = nullptr;  // the ramp's arithmetic, if it serves
  std::uint16_t ramp_lo_ = 0;
  std::int32_t ramp_span_ = 0;
};

// Where the mapping pass hands each block of greys besides "temp.bin".
using grey_sink = std::function<void(const std::uint8_t* greys, std::size_t n)>;

// The mapping pass: seeks `tzpt` back to its start and writes the grey byte
// of each of its `pixels` samples to `tmpt`, and to `also` as well if given;
// with `counted`, each sample is counted there too (65536 counts, one a
// height), for what the reports say of the heights.
void map_greys(file_reader& tzpt, file_writer& tmpt, std::int32_t pixels, const grey_mapping& grey,
               progress& meter = no_progress(), const grey_sink& also = {}, histogram* counted = nullptr);

}  // namespace stm2bmp
