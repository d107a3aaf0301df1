// The looks before a batch side by side, on Windows: the same opens as the
// run's, sharing as they share, and no file made.
#include <windows.h>

#include "io/folder.h"
#include "io/win32.h"
#include "io/write_checks.h"

namespace stm2bmp {
namespace {

// A handle of `name` with `access`, `share` and `flags`, or none.
HANDLE opened(const std::string& name, DWORD access, DWORD share, DWORD flags) {
  return ::CreateFileW(win32::path(name).c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

}  // namespace

bool could_write_and_read(const std::string& name, const std::string& folder) {
  // As open_to_write opens it, less the creating and the emptying: a file
  // being written is shared for reading only, so another program writing
  // it now makes this fail as it would make the run's open fail.
  const HANDLE h = opened(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return false;
    return folder_write_error(folder.empty() ? "." : folder) == 0;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool file = ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
                    !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  ::CloseHandle(h);
  return file;
}

standing what_stands_at(const std::string& name, links follow) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow == links::follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE h = opened(name, 0, share, flags);
  if (h == INVALID_HANDLE_VALUE) {
    const bool there = ::GetFileAttributesW(win32::path(name).c_str()) != INVALID_FILE_ATTRIBUTES;
    return there && follow == links::follow ? standing{standing::kind::dangling_link} : standing{};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool got = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!got) return {standing::kind::something};
  return {standing::kind::something, info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace stm2bmp
