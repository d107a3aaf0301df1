// The conversion driver: the dialogue, the file names, the order of the run,
// and the batch.
//
//   tp<number>  scan parameter file   read
//   tz<number>  scan image file       read
//   level.bin   levelled samples      written, then read for the grey mapping
//                                     (and for a 16-bit PNG)
//   temp.bin    grey bytes            written, then read back for a PNG
//   stm<number><f|b>.bmp (or .png)    written
#pragma once

#include "console.h"
#include "options.h"

namespace stm2bmp {

// One whole conversion on `con`, as `settings` asks. Returns the exit
// status: 0 after a finished conversion, 1 after a failed open (its fixed
// message on standard output) or any other failure (a sentence on standard
// error). Every stream of the run is flushed and closed before it returns.
int run(console& con, const options& settings = {});

}  // namespace stm2bmp
