// Folder listing and the folder lock on Windows.
//
// LockFileEx locks byte ranges of open files, and a folder's own handle
// takes no lock, so the lock is a mutex named after the folder's identity
// (its volume's serial number and its index there): every conversion on
// this machine that writes into that folder, under any of its names, takes
// the same one. A process that ends holding it gives it up.
#include <windows.h>

#include <cstdio>
#include <utility>

#include "io/folder.h"
#include "io/paths.h"
#include "io/win32.h"

namespace stm2bmp {
namespace {

// The mutex handle kept in the lock's int: a handle's upper half is none of
// its meaning (Windows keeps handles to 32 significant bits, so 32-bit and
// 64-bit processes can hand them over).
int held(HANDLE h) { return h == nullptr ? -1 : static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
HANDLE handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

HANDLE folder_mutex(const std::string& dir) {
  const auto [volume, index] = folder_identity(dir);
  if (volume == 0 && index == 0) return nullptr;
  wchar_t name[80];
  for (const wchar_t* space : {L"Global", L"Local"}) {
    std::swprintf(name, sizeof name / sizeof name[0], L"%ls\\stm2bmp-folder-%llx-%llx", space,
                  static_cast<unsigned long long>(volume), static_cast<unsigned long long>(index));
    if (const HANDLE h = ::CreateMutexW(nullptr, FALSE, name)) return h;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  const HANDLE h = ::FindFirstFileW(win32::path(paths::in_folder(dir, "*")).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = win32::utf8(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
  return names;
}

std::pair<std::uint64_t, std::uint64_t> folder_identity(const std::string& dir) {
  const HANDLE h = ::CreateFileW(win32::path(dir).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {0, 0};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool got = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!got) return {0, 0};
  return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

int folder_write_error(const std::string& dir) {
  const HANDLE h = ::CreateFileW(win32::path(dir).c_str(), FILE_ADD_FILE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::errno_of(::GetLastError());
  ::CloseHandle(h);
  return 0;
}

folder_lock::folder_lock(const std::string& dir) : fd_(held(folder_mutex(dir))) {
  if (fd_ < 0) error_ = win32::errno_of(::GetLastError());
}

folder_lock::folder_lock(folder_lock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::exchange(other.error_, 0)) {}

folder_lock::~folder_lock() {
  if (fd_ < 0) return;
  ::ReleaseMutex(handle(fd_));  // fails harmlessly if it was never taken
  ::CloseHandle(handle(fd_));
}

bool folder_lock::try_take() {
  if (fd_ < 0) return true;
  const DWORD got = ::WaitForSingleObject(handle(fd_), 0);
  // An abandoned lock, its holder gone, is taken all the same.
  return got != WAIT_TIMEOUT;
}

void folder_lock::take() {
  if (fd_ < 0) return;
  ::WaitForSingleObject(handle(fd_), INFINITE);
}

}  // namespace stm2bmp
