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

// Which kernels a stage may run: the best this processor has, or the plain
// ones only (for the tests of the plain ones).
enum class kernels { best, plain };

// The processor runs AVX2.
bool has_avx2();

// `wide` where it is asked for and the processor has AVX2, else `plain`.
template <typename F>
F choose(kernels k, F plain, F wide) {
  return STM2BMP_WIDE && k == kernels::best && has_avx2() ? wide : plain;
}

// A kernel compiled twice, from one STM2BMP_INLINE body: plainly and for
// AVX2 (where the compiler widens its loops), and the one to run.
template <auto body>
struct twice;
template <typename R, typename... A, R (*body)(A...)>
struct twice<body> {
  static R plain(A... a) { return body(a...); }
  STM2BMP_AVX2 static R wide(A... a) { return body(a...); }
  static auto pick(kernels k) { return choose(k, &plain, &wide); }
};

}  // namespace stm2bmp
