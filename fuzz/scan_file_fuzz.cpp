// libFuzzer target: the scan file readers, a format told by its first bytes.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string wrong = fuzz::scan_file_case(data, size);
  if (!wrong.empty()) {
    std::fprintf(stderr, "scan file case failed: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}
