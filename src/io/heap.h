// The heap the threads of this process share.
#pragma once

namespace stm2bmp {

// Where the C library gives each thread that allocates a heap arena of its
// own (glibc), one arena for all: the few threads of a pass allocate little
// and rarely, and their arenas added half a megabyte to the peak of a
// terraces pass. Call before any thread starts; elsewhere it does nothing.
void share_one_heap();

// Gives the memory freed in the heap back to the system (glibc keeps what
// lies below memory still in use): a scan file's passes free their buffers
// before the stages begin, whose peak would otherwise stand on them.
// Elsewhere, and in a sanitized build, it does nothing.
void give_back_free_heap();

}  // namespace stm2bmp
