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
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace stm2bmp
