#include "io/heap.h"

#include <cstdlib>  // which C library this is: __GLIBC__

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace stm2bmp {

void share_one_heap() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

void give_back_free_heap() {
  // A sanitized build allocates through the sanitizer, and glibc's heap,
  // which it never set up, cannot be walked.
#if defined(__GLIBC__) && !defined(STM2BMP_SANITIZED)
  malloc_trim(0);
#endif
}

}  // namespace stm2bmp
