// The conversion driver: the dialogue, the file names, the order of the run.
//
//   tp<number>  scan parameter file   read
//   tz<number>  scan image file       read
//   level.bin   levelled samples      written, then read twice
//   temp.bin    grey bytes            written, then read
//   stm<number><f|b>.bmp              written
#pragma once

#include <string>
#include <vector>

#include "console.h"

namespace stm2bmp {

// One whole conversion on `con`. Returns the exit status: 0 after a finished
// conversion, 1 after a failed open (its fixed message on standard output) or
// any other failure (a sentence on standard error). Every stream of the run is
// flushed and closed before it returns.
int run(console& con);

// The whole program from its command line (without the program name):
// --help, --version, NUMBER f|b to answer the dialogue from the arguments, or
// nothing for the dialogue itself. Returns the exit status; 2 for arguments
// it cannot take, before any file is touched.
int start(const std::vector<std::string>& args);

}  // namespace stm2bmp
