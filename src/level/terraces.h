// Flat terraces: the terms of --level terraces, which levels a scan of
// terraces split by atomic steps, with jitter from line to line, so that
// every terrace comes out flat.
//
// The surface is modelled as terraces, each flat at a height of its own,
// under one tilted plane, with an offset for each scan line:
//
//   z(x, y) = h(terrace) + bx x + c(y),   c(y) = a + by y + offset(y)
//
// A terrace is a region joined by neighbour differences close to the
// prevailing ones (the median difference along the rows, and between each
// pair of rows, which moves with the jitter); a step, a spike or a pit
// differs by much more and splits regions. A step spread over a few samples
// differs little from one sample to the next, but much over six: samples
// where the sum of the six after (or of the six rows above) differs from
// that of the six before by more than the lattice and the noise do lie on a
// step, and take no part. A line that jumped as a whole (a tip change, a
// glitch) lies the same distance off the line above at nearly every column:
// its jump is taken as jitter, an offset of the line. Samples clipped at 0
// or 65535 take no part either, nor do the two beside a break along a row
// (at a step they hold a little of both terraces), those that stray far
// from the level their terrace had in the row above (adsorbates and the
// like, which join a terrace smoothly: level/strays.h), or the columns at
// the ends of the lines that creep bends in every row (level/creep.h).
// Regions too small to be terraces, or smaller than 40 samples both ways (a
// feature on a terrace), take no part in the fit. bx comes from the runs of
// each terrace row by row (each run's own height taken out), c(y) and the
// terraces' heights from a least-squares fit of the two together, and the
// offsets are what c leaves beside its straight line a + by y (no row
// alignment can tell a linear trend of the offsets from a tilt). What the
// fit finds, bx x + c(y), is what levelling takes off; the terraces keep
// their heights.
//
// Nothing is invented: the offsets are kept only where they beat the
// straight line at bringing each line to its neighbour by the median of
// their differences (the rows' own evidence of a jump), and those kept
// follow that median difference from row to row where it agrees with the
// terraces' levels. Where only one terrace is found, no step was told
// apart: bx is that of whole rows (clipped samples and strays left out), and
// the terms say they are the plane's, or the rows' where the lines jump.
//
// Memory: seven rows of samples (eighteen where the rows are read on a few
// threads, with the runs and the window sums of the twelve read ahead in
// hand), two of labels, a few rows of strays, a few numbers a line, the
// sums of each region alive (a few numbers a row it spans, kept by the 64
// largest of those more than eight rows old; the others retire), and the
// sums of the 32 largest terraces found; on a scan of more than 4096 lines
// fewer of both (8 and 4 at 32767), so that their rows take the same.
#pragma once

#include "level/passes.h"

namespace stm2bmp {

// The terms a + by y + offset(y), one a row, and bx x, one a column. Reads
// the chosen image twice: a sample of row pairs through `s.ipt` for the
// prevailing differences and how far they spread, then every row through
// `s.image`, from byte `g.first` on.
terms estimate_terraces(const scan_pass& s);

}  // namespace stm2bmp
