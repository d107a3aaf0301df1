// Many scans in one run, one after the other, each converted as its own run
// would convert it: a line each on standard output, one summary on standard
// error.
#pragma once

#include "console.h"
#include "options.h"

namespace stm2bmp {

// The batch `settings.scans` asks for. Returns 0 if every scan was converted,
// else 1.
int convert_batch(console& con, const options& settings);

}  // namespace stm2bmp
