// Wide kernels: the per-sample loops compiled a second time for AVX2 and
// chosen at run time, where the processor has it. The program as a whole is
// built for the baseline processor (a table lookup loop built for AVX2 ran
// slower), so only the marked functions use the wider instructions.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define STM2BMP_WIDE 1
#define STM2BMP_AVX2 __attribute__((target("avx2")))
#define STM2BMP_INLINE inline __attribute__((always_inline))
#else
#define STM2BMP_WIDE 0
#define STM2BMP_AVX2
#define STM2BMP_INLINE inline
#endif

namespace stm2bmp {

// Whether the wide kernels run: where the processor has AVX2, unless the
// tests turn them off to check the plain ones.
bool wide_kernels();
void use_wide_kernels(bool on);

}  // namespace stm2bmp
