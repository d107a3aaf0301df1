// The written files on Windows: positioned writes (WriteFile at an offset),
// blocks set aside by the allocation size, the cut by the end-of-file mark.
//
// Ctrl-C and a closed console window reach the program in a thread of their
// own while the others go on; once its cut has begun, no writer starts a
// write, so what the cut leaves is what stays.
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "io/errors.h"
#include "io/win32.h"
#include "io/written_table.h"
#include "signals.h"

namespace stm2bmp {

using written_table::dying;
using written_table::table;

namespace {

// 0, or the errno of a failed cut of `fd` to `length` bytes.
int cut(int fd, std::int64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  if (::SetFileInformationByHandle(win32::handle_of(fd), FileEndOfFileInfo, &end, sizeof end)) return 0;
  return win32::errno_of(::GetLastError());
}

}  // namespace

output_file::~output_file() {
  if (fd_ < 0) return;
  (void)cut(fd_, length());  // an early end already on its way: what was written stays as it is
  slot_->fd.store(-1);
  win32::close_descriptor(fd_);
}

int output_file::append(const std::uint8_t* data, std::size_t n, bool from_thread) {
  // A conversion beside others writes on a thread of its own too.
  from_thread = from_thread || signals::fatal_blocked_here();
  const std::int64_t at = length();
  std::size_t done = 0;
  while (done < n) {
    if (from_thread) slot_->writing.store(true);
    if (dying.load()) {
      if (from_thread) slot_->writing.store(false);
      return EINTR;
    }
    const auto position = static_cast<std::uint64_t>(at + static_cast<std::int64_t>(done));
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - done, std::size_t{1} << 30));
    const bool ok = ::WriteFile(win32::handle_of(fd_), data + done, chunk, &wrote, &where);
    const int error = !ok ? win32::errno_of(::GetLastError()) : wrote == 0 ? EIO : 0;
    done += wrote;
    slot_->length.store(at + static_cast<std::int64_t>(done));
    if (from_thread) slot_->writing.store(false);
    if (error != 0) return error;
  }
  return 0;
}

void output_file::reserve(std::int64_t length) {
  if (length <= this->length()) return;
  FILE_ALLOCATION_INFO room{};
  room.AllocationSize.QuadPart = length;
  (void)::SetFileInformationByHandle(win32::handle_of(fd_), FileAllocationInfo, &room, sizeof room);
}

void output_file::cut_to(std::int64_t length) {
  slot_->length.store(length);
  if (const int error = cut(fd_, length); error != 0) throw io_failure("write", name_, error);
}

void output_file::close() {
  const int fd = fd_;
  fd_ = -1;
  const int cut_error = cut(fd, length());
  slot_->fd.store(-1);
  const int closed = win32::close_descriptor(fd);
  if (cut_error != 0) throw io_failure("write", name_, cut_error);
  if (closed != 0) throw io_failure("close", name_, closed);
}

// A write already under way in a writing thread is waited for (a second at
// most), so the cut is where the file ends.
void cut_written_files() {
  dying.store(true);
  for (auto& s : table) {
    const int fd = s.fd.load();
    if (fd < 0) continue;
    for (int waited = 0; s.writing.load() && waited < 1000; ++waited) ::Sleep(1);
    (void)cut(fd, s.length.load());
  }
}

}  // namespace stm2bmp
