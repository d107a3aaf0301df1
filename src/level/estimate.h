// The methods that estimate a plane from every sample: plane (the
// least-squares plane), rows (each row's median, then the plane) and none
// (no terms, the samples' span alone).
#pragma once

#include <vector>

#include "level/passes.h"

namespace stm2bmp {

terms estimate_plane(const scan_pass& s);
terms estimate_rows(const scan_pass& s);
terms estimate_none(const scan_pass& s);

// The plane's terms and the rows', from the passes of rows, and each row's
// median step from the row before (steps[0] is 0), for a method that picks
// one of the two by how well it aligns the lines.
struct plane_and_rows {
  terms plane, rows;
  std::vector<double> steps;
};
plane_and_rows estimate_plane_and_rows(const scan_pass& s);

}  // namespace stm2bmp
