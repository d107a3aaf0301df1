// libFuzzer target: whole conversions from the fuzzer's bytes.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string wrong = fuzz::conversion_case(data, size);
  if (!wrong.empty()) {
    std::fprintf(stderr, "conversion case failed: %s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}
