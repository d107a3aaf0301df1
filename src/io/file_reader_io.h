// The one call the reader's shared part makes of its system side: each side
// (file_reader.cpp, file_reader_windows.cpp) defines it.
#pragma once

namespace stm2bmp::file_reader_io {

// Closes `fd` where a failure has no one left to tell (an unwinding
// constructor, the destructor).
void close_quietly(int fd);

}  // namespace stm2bmp::file_reader_io
