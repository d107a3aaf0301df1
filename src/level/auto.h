// The levelling a scan file gets when none is asked for: the least-squares
// plane, or the row medians where they align the lines better.
//
// Row medians take out the line jitter of a flat scan, which the plane leaves
// in; on an atomic lattice, a large cluster or a step that crosses the lines
// at a slant they streak the rows instead, since a row's median follows what
// the row holds. What tells the two apart is what a user sees: how far each
// line stands off the line before, the median of their differences, which
// the lattice and the features hardly move (they change little from one
// line to the next) and which line jitter sets. Of the two, the method whose
// levelled lines stand least off each other (root mean square over the
// lines) is taken; the plane where they tie.
#pragma once

#include "level/passes.h"

namespace stm2bmp {

terms estimate_auto(const scan_pass& s);

}  // namespace stm2bmp
