// libFuzzer target: argument vectors, parsed and run on small scans.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string wrong = fuzz::command_line_case(data, size);
  if (!wrong.empty()) {
    std::fprintf(stderr, "command line case failed: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}
