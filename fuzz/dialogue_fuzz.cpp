// libFuzzer target: arbitrary bytes on standard input, no scan files.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string wrong = fuzz::dialogue_case(data, size);
  if (!wrong.empty()) {
    std::fprintf(stderr, "dialogue case failed: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}
