// The conversion driver: the dialogue, the file names, the order of the run.
//
//   tp<number>  scan parameter file   read
//   tz<number>  scan image file       read
//   level.bin   levelled samples      written, then read twice
//   temp.bin    grey bytes            written, then read
//   stm<number><f|b>.bmp              written
#pragma once

#include "console.h"
#include "options.h"

namespace stm2bmp {

// One whole conversion on `con`, as `opts` asks. Returns the exit status: 0
// after a finished conversion, 1 after a failed open (its fixed message on
// standard output) or any other failure (a sentence on standard error). Every
// stream of the run is flushed and closed before it returns.
int run(console& con, const options& opts = {});

}  // namespace stm2bmp
