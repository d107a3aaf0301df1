// The fit of the plane and the line offsets on the terraces found: a height
// for every terrace and a level for every row, solved together, then the
// levels' straight line, and the offsets beside it where they are jitter.
#pragma once

#include <vector>

#include "level/passes.h"
#include "level/terraces/parts.h"

namespace stm2bmp::terraces {

// The plane and the offsets through the terraces found. `across` is the
// prevailing difference from one row to the next; `spread` and `freedom` say
// how far the samples of each row spread within their runs; `steps` is
// each row's median difference from the row above. Where only one terrace
// was found, the terms say which method's they are (`chose`: the plane, or
// the rows where the lines jump).
terms fit(std::vector<region>& terraces, const geometry& g, double across, const std::vector<double>& spread,
          const std::vector<double>& freedom, const std::vector<double>& steps);

}  // namespace stm2bmp::terraces
