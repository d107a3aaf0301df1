// A scan file's fault as every reader words it: the file's name, then what
// is wrong with it. Its own file, so that the readers and the door they sit
// behind (scan_file.cpp) both use it without needing each other.
#pragma once

#include <string>

namespace stm2bmp {

// "x.sxm: SCAN_PIXELS missing from the header": the name escaped as every
// message shows a name.
std::string scan_fault(const std::string& file, const std::string& fault);

}  // namespace stm2bmp
