// The methods that estimate a plane from every sample: plane (the
// least-squares plane), rows (each row's median, then the plane) and none
// (no terms, the samples' span alone).
#pragma once

#include "level/passes.h"

namespace stm2bmp {

terms estimate_plane(const scan_pass& s);
terms estimate_rows(const scan_pass& s);
terms estimate_none(const scan_pass& s);

}  // namespace stm2bmp
