#include "simd.h"

#include <atomic>

namespace stm2bmp {
namespace {

bool processor_has_avx2() {
#if STM2BMP_WIDE
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

std::atomic<bool> wide{processor_has_avx2()};

}  // namespace

bool wide_kernels() { return wide.load(std::memory_order_relaxed); }

void use_wide_kernels(bool on) { wide.store(on && processor_has_avx2()); }

}  // namespace stm2bmp
