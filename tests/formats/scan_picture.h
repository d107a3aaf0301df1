// What the tests of a scan-file reader read back from a conversion: the
// 16-bit PNG (through libspng) with its text chunks and physical size, and
// the mapping of heights onto 16 bits worked out from the heights.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace test {

struct scan_picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint16_t> samples;  // top row first
  std::map<std::string, std::string> texts;
  bool has_scale = false;  // an sCAL chunk in metres
  double x_real = 0, y_real = 0;
};

scan_picture read_scan_picture(const std::string& path);

// q = round((z - lowest) x 65535 / (highest - lowest)) over the finite
// heights (0 for the others, and for a plane of one height).
std::vector<std::uint16_t> mapped(const std::vector<double>& z);

// A conversion of `args` in `dir`, as a user runs it.
run_result run_in(const scratch_dir& dir, const std::vector<std::string>& args);

}  // namespace test
