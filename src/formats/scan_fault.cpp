// A scan file's fault, named.
#include "formats/scan_fault.h"

#include "messages.h"

namespace stm2bmp {

std::string scan_fault(const std::string& file, const std::string& fault) { return text::escaped(file) + ": " + fault; }

}  // namespace stm2bmp
