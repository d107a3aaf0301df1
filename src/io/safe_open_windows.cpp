// Safe opens on Windows: file kinds, reparse points, the same-file check.
//
// A reparse point (a symbolic link, a junction) where the program writes is
// refused, and so is where it reads back its own files; the scan files may be
// links. A file being written is shared for reading only, so no other program
// writes it meanwhile; a file being read is shared for everything, as on
// POSIX. Which file a name opened is its volume's serial number and the
// file's index on the volume, the same for every hard link of it.
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "io/errors.h"
#include "io/safe_open.h"
#include "io/win32.h"
#include "messages.h"

namespace stm2bmp {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What `h` is when it is no regular file, nullptr when it is one. A device
// has no file information, so its type is asked first.
const char* kind_of(HANDLE h) {
  switch (::GetFileType(h)) {
    case FILE_TYPE_DISK: {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!::GetFileInformationByHandle(h, &info)) return "a special file";
      return info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? "a directory" : nullptr;
    }
    case FILE_TYPE_PIPE:
      return "a FIFO";
    case FILE_TYPE_CHAR:
      return "a character device";
    default:
      return "a special file";
  }
}

// What stands at `name` when the program cannot use it, for the detail of a
// failed open; empty when nothing unusual is there.
std::string what_is_at(const std::string& name, bool follow) {
  const std::wstring wname = win32::path(name);
  const DWORD attributes = ::GetFileAttributesW(wname.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};
  const bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  if (link && !follow) return text::symbolic_link(name);
  const HANDLE h = ::CreateFileW(wname.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (!link) return {};
    return ::GetLastError() == ERROR_CANT_RESOLVE_FILENAME ? text::link_loop(name) : text::dangling_link(name);
  }
  const char* kind = kind_of(h);
  ::CloseHandle(h);
  return kind != nullptr ? text::not_a_file(name, kind) : std::string();
}

// Opens `name` and makes sure it is a regular file, and no reparse point
// unless `follow`; else throws open_failure(failure_text) with what is there.
int open_regular(const std::string& name, DWORD access, DWORD share, DWORD creation, bool follow,
                 std::string_view failure_text) {
  const std::wstring wname = win32::path(name);
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE h = ::CreateFileW(wname.c_str(), access, share, nullptr, creation, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    const int reason = win32::errno_of(error);
    std::string detail = what_is_at(name, follow);
    // Whatever else keeps the file from opening is said with the reason, a
    // missing file too: the fixed message names no file and gives no reason.
    if (detail.empty() && creation != OPEN_EXISTING) detail = text::cannot_create(name, std::strerror(reason));
    if (detail.empty()) detail = text::cannot_open(name, std::strerror(reason));
    throw open_failure(failure_text, detail);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  std::string refused;
  if (const char* kind = kind_of(h)) {
    refused = text::not_a_file(name, kind);
  } else if (!::GetFileInformationByHandle(h, &info)) {
    refused = text::cannot_open(name, std::strerror(win32::errno_of(::GetLastError())));
  } else if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    refused = text::symbolic_link(name);
  }
  if (!refused.empty()) {
    ::CloseHandle(h);
    throw open_failure(failure_text, refused);
  }
  const int fd = win32::descriptor_of(h);
  if (fd < 0) throw open_failure(failure_text, text::cannot_create(name, std::strerror(EMFILE)));
  return fd;
}

}  // namespace

int open_to_read(const std::string& name, std::string_view failure_text, links follow) {
  return open_regular(name, GENERIC_READ, share_all, OPEN_EXISTING, follow == links::follow, failure_text);
}

int open_to_write(const std::string& name, std::string_view failure_text, std::span<const file_id> keep) {
  // Created if missing, and emptied only once it is known to be none of
  // `keep`: OPEN_ALWAYS, not CREATE_ALWAYS.
  const int fd = open_regular(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_ALWAYS,
                              false, failure_text);
  try {
    const file_id id = identify(fd, name);
    for (const file_id& k : keep)
      if (k.device == id.device && k.inode == id.inode) throw open_failure(failure_text, text::same_file(name, k.name));
    // Emptied only once it is known to be one of the run's own files: from
    // here on the file holds nothing of an older one, so whenever the run
    // ends it holds a prefix of what it was to be.
    FILE_END_OF_FILE_INFO empty{};
    if (!::SetFileInformationByHandle(win32::handle_of(fd), FileEndOfFileInfo, &empty, sizeof empty))
      throw open_failure(failure_text, text::cannot_empty(name, std::strerror(win32::errno_of(::GetLastError()))));
  } catch (...) {
    win32::close_descriptor(fd);
    throw;
  }
  return fd;
}

file_id identify(int fd, const std::string& name) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(win32::handle_of(fd), &info))
    throw io_failure("examine", name, win32::errno_of(::GetLastError()));
  const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return file_id{info.dwVolumeSerialNumber, index, name};
}

namespace {

// The attributes of what `name` leads to, through links; false if nothing.
bool attributes_through(const std::string& name, BY_HANDLE_FILE_INFORMATION& info, DWORD& type) {
  const HANDLE h = ::CreateFileW(win32::path(name).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool got = ::GetFileInformationByHandle(h, &info);
  type = ::GetFileType(h);
  ::CloseHandle(h);
  return got;
}

}  // namespace

bool is_regular_file(const std::string& name) {
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD type = 0;
  return attributes_through(name, info, type) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         type == FILE_TYPE_DISK;
}

bool is_folder(const std::string& name) {
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD type = 0;
  return attributes_through(name, info, type) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool something_at(const std::string& name) {
  return ::GetFileAttributesW(win32::path(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace stm2bmp
