// A scan file's plane read into memory as heights in the channel's unit
// (each stored value times the channel's scale, negative for a channel whose
// stored values fall as the quantity rises), the top row of the scanned
// area first and each row left to right, the lines never scanned left out:
// what the Python module's read() hands on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/scan_plane.h"

namespace stm2bmp {

struct scan_in_memory {
  scan_header header;
  plane_choice choice;
  scan_header sized;  // the header in the plane's own sizes (sized_for)
  plane_summary summary;
  std::int64_t lines_scanned = 0;  // of the plane read, or of the first plane for --info
  // A height is (stored value) x worth, the stored value being the passes'
  // value plus `origin`; whole: the stored values are 32-bit counts.
  double worth = 1, origin = 0;
  bool whole = false;
  // What the reader doubts but reads on, and what the rest of compressed
  // data says: the warnings the command line prints.
  std::vector<std::string> warnings;
};

// Reads the plane of `channel` (empty: the first) in the direction `bias`
// ('f' or 'b') of the scan file `path`: `place(scan)` is told what the file
// holds and returns where summary.kept_lines x sized.samples doubles go.
// Throws open_failure if the file cannot be opened, run_error if it is no
// scan file that the program reads, or has no such plane.
scan_in_memory read_scan_heights(const std::string& path, const std::string& channel, char bias,
                                 const std::function<double*(const scan_in_memory&)>& place);

// What --info tells of the scan file `path`, its meta as well.
scan_in_memory describe_scan(const std::string& path);

}  // namespace stm2bmp
