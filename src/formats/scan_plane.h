// What the readers of scan files find in a header, and what the two passes
// over its chosen plane found.
//
// A reader parses the whole header into a scan_header first, within a bound
// on its length, and checks every size against the file before it reads a
// sample; the passes (formats/plane_passes.h) then hand the plane on as the
// program's own 16-bit scan image, so that no stage below the driver learns
// a file format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace stm2bmp {

// A file's format: its row in the table of formats (formats/scan_format.h).
struct scan_format;
using scan_kind = const scan_format*;

// The sizes of a channel's planes where they are its own: a file whose
// channels differ in size (a .gwy file's data fields each have theirs).
struct scan_extent {
  std::int64_t samples = 0, lines = 0;
  double width = 0, height = 0;
  std::string size_unit = "m";  // as scan_header::size_unit
};

struct scan_channel {
  std::string name;  // Z, Current, ...
  std::string unit;  // what a stored value times `scale` is in: m, A, ...
  double scale = 1;  // the unit's worth of one stored value (above 0: `inverted` gives its sign)
  bool forward = true;
  bool backward = false;
  // The stored values fall as the quantity rises (a negative scale in the
  // file: RHK's topography counts), so the passes map the highest stored
  // value to 0 and the lowest to 65535: higher heights come out brighter.
  bool inverted = false;
  // Where above 0, what the plane's span of stored values (its highest less
  // its lowest) is worth in `unit`, whatever the span: the scale then
  // follows from the plane (a WSxM amplitude), and `scale` is not used.
  double span = 0;
  // Its own sizes, which stand for the header's once a plane of it is
  // chosen (sized_for, formats/scan_file.h); none: the header's.
  std::optional<scan_extent> extent = std::nullopt;
};

// One plane of a scan: a channel and a direction.
struct plane_choice {
  std::size_t channel = 0;
  bool backward = false;
  std::int64_t index = 0;   // its place among the planes of the data
  std::int64_t offset = 0;  // its first byte: in the file, or in the inflated stream for compressed data
  // Bytes from one stored row's start to the next's, where its rows are
  // interleaved with another plane's (a line's trace, then its retrace); 0:
  // one after the other.
  std::int64_t stride = 0;
  // Its lines in the file, where fewer than the header's and fewer than
  // another plane's (an unfinished scan, stored in time order); -1: as the
  // header says.
  std::int64_t lines_recorded = -1;
};

struct scan_header {
  scan_kind kind = nullptr;  // the row of the table its file follows, as its reader names it
  std::int64_t samples = 0;  // per line
  std::int64_t lines = 0;
  double width = 0, height = 0;  // of the scanned area, in `size_unit`
  std::string size_unit = "m";   // "m"; another unit where the file gives one, "" where it gives none
  std::string direction;         // "up" or "down": the way the lines were scanned; "" where the file does not say
  std::vector<scan_channel> channels;
  std::vector<plane_choice> planes;  // every plane, in the order of the data
  std::int64_t data_offset = 0;      // the first byte of the data (of the zlib stream, compressed)
  // Lines the header says were scanned; -1 where it does not say, and the
  // plane tells (its trailing lines without a finite sample were never
  // reached).
  std::int64_t lines_recorded = -1;
  // What the reader doubts but reads on, each said on standard error before
  // the conversion: "warning: ...".
  std::vector<std::string> warnings;
  // What else the header says of the scan, as it says it: the bias, the
  // set-point, the date... (names in scan_meta), for the Python module and
  // the metadata of a .gwy file; no stage reads it.
  std::vector<std::pair<std::string, std::string>> meta;
};

// The names of scan_header::meta, the same for every format; each value is
// the header's text (a number in the unit the name gives, or a word).
namespace scan_meta {
inline constexpr const char* bias = "bias (V)";
inline constexpr const char* setpoint = "set-point";  // a number and its unit: "3e-11 A"
inline constexpr const char* date = "date";           // YYYY-MM-DD HH:MM:SS
inline constexpr const char* temperature = "temperature (K)";
inline constexpr const char* comment = "comment";
inline constexpr const char* line_time = "line time (s)";
inline constexpr const char* offset = "scan offset (m)";  // x and y
inline constexpr const char* angle = "scan angle (deg)";
inline constexpr const char* title = "title";
}  // namespace scan_meta

// What the two passes found.
struct plane_summary {
  std::int64_t kept_lines = 0;  // lines scanned: the rows the image has
  std::int64_t nonfinite = 0;   // non-finite heights in kept rows, written as 0
  std::int64_t infinite = 0;    // of those, the infinities (the others are not a number)
  double zmin = 0, zmax = 0;    // lowest and highest finite stored value
};

}  // namespace stm2bmp
