// Levelling: takes the tilt out of the chosen image and writes the levelled
// samples to "level.bin".
//
// The default, the program's own: the plane through the averages of the
// image's edges, subtracted modulo 65536,
//
//   levelled(r, k) = (s(r, k) - trunc((r + 1) x gradient) - trunc(k x gradient2)) mod 65536
//
//   gradient  = (average of the last row - average of row 0) / lines
//   gradient2 = (average of the last column - average of column 0) / points,
//               both columns over rows 0 to lines - 2
//
// Averages are truncated integer quotients; the slopes are single precision;
// each plane term is the exact product of its counter and its slope,
// truncated toward zero.
//
// On request (--level) a method that estimates a row term and a column term
// from the whole image instead, and takes them off rounded to whole heights,
// shifted so that the lowest is 0 and clamped at 65535:
//
//   plane     the least-squares plane through every sample
//   rows      the least-squares plane's tilt along the rows, then each
//             row's median
//   terraces  a plane and an offset for each scan line, fitted on the
//             terraces between atomic steps (level/terraces.h)
//   poly      the least-squares polynomial of a degree in x and in y
//             (level/poly.h)
//   auto      the plane, or the rows where they align the lines better
//             (level/auto.h)
//   none      nothing but the shift
//
// A scan file's heights are fitted instead (level_request::fit_span): the
// levelled span goes onto 0..65535 exactly, so that nothing is clamped, and
// the edge averages are taken off that way too, so that nothing wraps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "io/file_reader.h"
#include "io/file_writer.h"
#include "named.h"
#include "progress.h"
#include "scan_files.h"
#include "simd.h"

namespace stm2bmp {

enum class level_method {
  edges,  // the plane through the edge averages, heights wrap modulo 65536
  plane,  // the least-squares plane over every sample
  rows,   // the plane's tilt along the rows, then each row's median
  none,   // the heights as they are
  terraces,  // flat terraces: a plane and line offsets fitted on them
  poly,      // a least-squares polynomial background in x and y
  automatic,  // the plane, or the rows where they align the lines better
};

inline constexpr named<level_method> level_names[] = {
    {"edges", level_method::edges},
    {"plane", level_method::plane},
    {"rows", level_method::rows},
    {"none", level_method::none},
    {"terraces", level_method::terraces},
    {"poly", level_method::poly},
    {"auto", level_method::automatic},
};

// The degrees --level poly:N takes, and the one of plain poly.
inline constexpr std::int32_t least_poly_degree = 1, most_poly_degree = 5, default_poly_degree = 3;

// The method as the PNG's text names it: poly with its degree, poly:3; a
// method that chooses with its choice, "rows (auto)".
std::string level_text(level_method method, std::int32_t degree, std::optional<level_method> chose = std::nullopt);

// How to level, beside the geometry.
struct level_request {
  level_method method = level_method::edges;
  kernels use = kernels::best;
  bool count_heights = false;  // count every height written, for a percentile clip
  // An image of this many bytes and more is read on a few threads at once by
  // the passes that only read it: those of the methods that estimate, and the
  // count of its heights beside the levelling pass (smaller only for tests);
  // on `threads` of them if given, else on one a core up to
  // most_reading_threads.
  std::int64_t threads_from = file_writer::background_from;
  unsigned threads = 0;
  std::int32_t degree = default_poly_degree;  // of poly, in x and in y
  // The levelled heights from the lowest to the highest onto 0..65535
  // exactly, stretched or squeezed, where they are otherwise shifted and
  // clamped (or, by the edges, wrapped).
  bool fit_span = false;
};

// Beyond four threads the copies out of the page cache gain little.
inline constexpr unsigned most_reading_threads = 4;

struct level_report {
  height_range written;      // the lowest and highest sample of "level.bin"
  std::int64_t clamped = 0;  // heights that passed 65535 (never with edges, nor fitted)
  // What 0..65535 of "level.bin" spans, in the scan image's units: 65535
  // unless the span was fitted, when it is the span of the levelled heights.
  double span = 65535;
  // The lowest levelled height, which 0 of "level.bin" stands for: a sample
  // that its terms take to nothing was written as -lowest, or fitted as
  // -lowest x 65535 / span (the Python module's masked samples aim there).
  // 0 for the edges' wrapped heights.
  std::int32_t lowest = 0;
  std::optional<level_method> chose;  // what a method that chooses chose
  // With count_heights: of every sample written; empty if the scan image
  // file shrank under a large image's pass, when only "level.bin" can tell.
  histogram counts;
};

// Levels the chosen image, `g.lines` rows of `g.points` samples from byte
// `g.first` of the scan image file `ipt` on, into "level.bin", `opt`, which
// is empty. Reads past the end of `ipt` repeat the last bytes read. Throws
// run_error if a read or write fails. Needs points >= 1 and lines >= 2.
level_report level(file_reader& ipt, file_writer& opt, const geometry& g, const level_request& request = {},
                   progress& meter = no_progress());

// The two slopes, exposed for the tests of their arithmetic.
float slope(std::uint16_t from, std::uint16_t to, std::int16_t count);
// A counter times a slope, formed exactly and truncated toward zero.
std::int32_t plane_term(std::int32_t counter, float slope);

}  // namespace stm2bmp
