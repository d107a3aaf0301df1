// Whether the processor runs the wide kernels.
#include "simd.h"

namespace stm2bmp {

bool has_avx2() {
#if STM2BMP_WIDE
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

}  // namespace stm2bmp
