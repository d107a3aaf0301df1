// UTF-8 and UTF-16, Windows errors as errno values, handles as descriptors.
#include "io/win32.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>

namespace stm2bmp::win32 {

// Converts text and error codes at the boundary with Windows calls, and exchanges handles for C
// runtime descriptors. Both text conversions call the system twice, first to measure and then to
// fill a string of exactly that length. A handle given to descriptor_of belongs to the descriptor
// from then on, so it ends through close_descriptor and not through CloseHandle.
std::wstring wide(std::string_view utf8) {
  // The system takes the length as an int and fails on a length of zero, so both cases end here
  // with an empty string.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  // The length is passed explicitly, so no terminator is counted: the two bytes C3 A9 give n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string utf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring path(std::string_view utf8_name) {
  std::wstring name = wide(utf8_name);
  if (name.rfind(L"\\\\?\\", 0) == 0 || name.rfind(L"\\\\.\\", 0) == 0) return name;
  // The length with its terminating zero, as GetFullPathNameW counts it.
  const DWORD need = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (need <= MAX_PATH) return name;
  std::wstring full(need, L'\0');
  const DWORD got = ::GetFullPathNameW(name.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return name;
  full.resize(got);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::vector<std::string> arguments_of(std::wstring_view line) {
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  std::size_t at = 0;
  if (at < line.size() && line[at] == L'"') {
    const std::size_t close = line.find(L'"', 1);
    at = close == std::wstring_view::npos ? line.size() : close + 1;
  }
  while (at < line.size() && !blank(line[at])) ++at;
  std::vector<std::string> args;
  while (true) {
    while (at < line.size() && blank(line[at])) ++at;
    if (at == line.size()) return args;
    std::wstring arg;
    bool quoted = false;
    while (at < line.size() && (quoted || !blank(line[at]))) {
      if (line[at] == L'\\') {
        const std::size_t first = at;
        while (at < line.size() && line[at] == L'\\') ++at;
        const std::size_t n = at - first;
        if (at < line.size() && line[at] == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2 == 1) arg.push_back(line[at++]);
        } else {
          arg.append(n, L'\\');
        }
      } else if (line[at] == L'"') {
        if (quoted && at + 1 < line.size() && line[at + 1] == L'"') {
          arg.push_back(L'"');
          at += 2;
        } else {
          quoted = !quoted;
          ++at;
        }
      } else {
        arg.push_back(line[at++]);
      }
    }
    args.push_back(utf8(arg));
  }
}

int errno_of(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    // A file that another program holds open without sharing it is told as a permission failure,
    // like a denied access.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

void* handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

int descriptor_of(void* handle) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_NOINHERIT);
  if (fd < 0) ::CloseHandle(handle);
  return fd;
}

int close_descriptor(int fd) {
  // _close closes the handle too, and says only EBADF: ask the handle first.
  if (::_close(fd) != 0) return errno;
  return 0;
}

}  // namespace stm2bmp::win32
