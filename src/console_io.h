// The two calls the console's shared part makes of its system side: each
// side (console.cpp, console_windows.cpp) defines them.
#pragma once

#include <string_view>

namespace stm2bmp::console_io {

// All of `text` to `fd`, or as much as can be written: what cannot (a closed
// pipe) is dropped.
void write_all(int fd, std::string_view text);
// `fd` is a terminal (on Windows a console).
bool is_terminal(int fd);

}  // namespace stm2bmp::console_io
