// What the Windows side of the I/O edge, the console and the signals share:
// UTF-8 inside the program, UTF-16 at the system's calls, and the system's
// errors told as the errno values the program's messages are made from.
//
// A file the program opens is a Windows handle; the rest of the program holds
// it as the C runtime's descriptor of that handle, an int as on POSIX, and
// every read, write and cut goes to the handle itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stm2bmp::win32 {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view wide);

// A file's name for the system's calls: UTF-16, and when the whole path is
// longer than a plain name may be (MAX_PATH, 260 characters), that whole
// path with "\\?\" before it ("\\?\UNC\" for a share), which Windows
// takes up to 32767 characters long. A name in that form already is left as
// it is.
std::wstring path(std::string_view utf8_name);

// The arguments after the program's name in a command line as Windows
// gives it (GetCommandLineW), parted by the C runtime's rules: spaces and
// tabs part them, double quotes hold spaces, a backslash is itself except
// before a quote (2n of them and a quote: n and a quoting quote; 2n + 1: n
// and a quote), and "" within quotes is a quote. The program's name is
// taken up to the next quote if it starts with one, else to a space.
std::vector<std::string> arguments_of(std::wstring_view command_line);

// The errno value nearest to a GetLastError() value (EIO if none is).
int errno_of(unsigned long error);

// The handle behind a descriptor, and a descriptor that owns `handle`
// (-1 if none can be made: the handle is then closed).
void* handle_of(int fd);
int descriptor_of(void* handle);
// Closes the descriptor and its handle: 0, or the errno of the failure.
int close_descriptor(int fd);

}  // namespace stm2bmp::win32
