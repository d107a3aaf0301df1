// What the readers of today's scan files find in a header, and what they hand
// on: one plane as the program's own 16-bit image.
//
// A reader parses the whole header into a scan_header first, within a bound
// on its length, and checks every size against the file before it reads a
// sample. The chosen plane then goes out as a scan image of the legacy
// layout (rows of 16-bit samples, high byte first, no header; the forward
// image only), bottom row of the scanned area first, as every stage below
// the driver reads a scan:
//
//   pass 1   the plane's rows, as stored: the lowest and highest finite
//            height and the lines scanned (trailing lines without a finite
//            sample were never reached)
//   pass 2   the kept rows, bottom row first, each height z mapped to
//            q = round((z - zmin) x 65535 / (zmax - zmin)) in double
//            precision; a non-finite height in a kept row becomes 0, and a
//            plane of one height is all 0
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stm2bmp {

enum class scan_kind {
  nanonis,         // .sxm: big-endian float32 planes after a text header
  createc_int16,   // .dat "[Parameter]": little-endian 16-bit integers
  createc_float,   // .dat "[Paramet32]": little-endian float32
  createc_packed,  // .dat "[Paramco32]": zlib-compressed little-endian float32
};

struct scan_channel {
  std::string name;  // Z, Current, ...
  std::string unit;  // what a stored value times `scale` is in: m, A, ...
  double scale = 1;  // the unit's worth of one stored value
  bool forward = true;
  bool backward = false;
};

// One plane of a scan: a channel and a direction.
struct plane_choice {
  std::size_t channel = 0;
  bool backward = false;
  std::int64_t index = 0;  // its place among the planes of the data
};

struct scan_header {
  scan_kind kind = scan_kind::nanonis;
  std::int64_t samples = 0;  // per line
  std::int64_t lines = 0;
  double width = 0, height = 0;  // of the scanned area, in metres
  std::string direction;         // "up", "down", or "" where the format does not say
  std::vector<scan_channel> channels;
  std::vector<plane_choice> planes;  // every plane, in the order of the data
  std::int64_t data_offset = 0;     // the first byte of the data (of the zlib stream, packed)
  std::int64_t lines_recorded = -1;  // lines the header says were scanned, where it says
  bool top_row_first = true;         // stored rows run from the top of the area down
};

// What the two passes found.
struct plane_summary {
  std::int64_t kept_lines = 0;  // lines scanned: the rows the image has
  std::int64_t nonfinite = 0;   // non-finite heights in kept rows, written as 0
  double zmin = 0, zmax = 0;    // lowest and highest finite stored value
};

// The name and the message of a file's fault: "x.sxm: SCAN_PIXELS missing
// from the header".
std::string scan_fault(const std::string& file, const std::string& fault);

}  // namespace stm2bmp
