// The one pass over the rows that finds the terraces: on this thread, or
// where the image is large on a few, the file read on one, the rows on
// others, and the regions taken in row order on this one.
#pragma once

#include "level/creep.h"
#include "level/passes.h"
#include "level/terraces/parts.h"

namespace stm2bmp::terraces {

// The terraces of the image, every row read once through `s.image`, in the
// columns of `band`. Each row's findings, and so the terraces, are the same
// on any number of threads.
found find_terraces(const scan_pass& s, const joins& j, column_range band);

}  // namespace stm2bmp::terraces
