// The heap the threads of this process share.
#pragma once

namespace stm2bmp {

// Where the C library gives each thread that allocates a heap arena of its
// own (glibc), one arena for all: the few threads of a pass allocate little
// and rarely, and their arenas added half a megabyte to the peak of a
// terraces pass. Call before any thread starts; elsewhere it does nothing.
void share_one_heap();

}  // namespace stm2bmp
