// Unnamed files on Windows: a hidden temporary file under a fresh name,
// deleted by Windows when its last handle closes (FILE_FLAG_DELETE_ON_CLOSE),
// so a run that ends in any way, Ctrl-C included, leaves nothing of it. Its
// name shows in the folder while the run lasts.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "io/errors.h"
#include "io/paths.h"
#include "io/unnamed_file.h"
#include "io/win32.h"
#include "messages.h"

namespace stm2bmp {

int open_unnamed(const std::string& folder, std::string_view failure_text) {
  static std::atomic<unsigned> made{0};
  const std::string where = folder.empty() ? "." : folder;
  DWORD error = ERROR_FILE_EXISTS;
  for (unsigned tries = 0; tries < 100 && error == ERROR_FILE_EXISTS; ++tries) {
    const std::string name = paths::in_folder(where, ".stm2bmp-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                                         std::to_string(made++) + "-" + std::to_string(::GetTickCount64()));
    const HANDLE h = ::CreateFileW(win32::path(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      const int fd = win32::descriptor_of(h);
      if (fd < 0) break;
      return fd;
    }
    error = ::GetLastError();
  }
  throw open_failure(failure_text, text::no_unnamed_file(where, std::strerror(win32::errno_of(error))));
}

std::int64_t free_bytes(const std::string& folder) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(win32::path(folder.empty() ? "." : folder).c_str(), &available, nullptr, nullptr))
    return -1;
  return available.QuadPart > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX
                                                                          : static_cast<std::int64_t>(available.QuadPart);
}

int another_descriptor(int fd, const std::string& name) {
  HANDLE copy = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, win32::handle_of(fd), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    throw io_failure("open again", name, win32::errno_of(::GetLastError()));
  const int again = win32::descriptor_of(copy);
  if (again < 0) throw io_failure("open again", name, EMFILE);
  return again;
}

}  // namespace stm2bmp
