// --info: what a scan holds, on standard output; nothing is written.
#pragma once

#include <string>
#include <vector>

#include "console.h"

namespace stm2bmp {

// Describes each of `files`; returns 0 if every one could be read, else 1.
int describe(console& con, const std::vector<std::string>& files);

}  // namespace stm2bmp
