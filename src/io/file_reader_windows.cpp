// The reader on Windows: positioned reads (ReadFile at an offset), the mapped
// look through a view of the file.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "io/errors.h"
#include "io/file_reader.h"
#include "io/file_reader_io.h"
#include "io/win32.h"

namespace stm2bmp {
namespace {

// After a seek out of the buffer only this much is read: the column walks jump
// a whole row at a time and use two bytes of what they land on.
constexpr std::size_t jump_read_size = 4096;

// One ReadFile at `position`: the bytes it read, 0 at the end of the file.
std::size_t read_once(int fd, std::int64_t position, std::uint8_t* into, std::size_t n, const std::string& name) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(position) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(position) >> 32);
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(n, std::size_t{1} << 30));
  if (!::ReadFile(win32::handle_of(fd), into, wanted, &got, &at)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    throw io_failure("read", name, win32::errno_of(error));
  }
  return got;
}

}  // namespace

namespace file_reader_io {

void close_quietly(int fd) { win32::close_descriptor(fd); }

}  // namespace file_reader_io

bool file_reader::fill() {
  if (next_ < end_) return true;
  // The end of the file stays the end until a seek, as with C streams.
  if (at_eof_) return false;
  start_ = position();
  next_ = end_ = 0;
  const std::size_t wanted = jumped_ ? std::min(capacity_, jump_read_size) : capacity_;
  const std::size_t got = in_memory_ ? from_memory(start_, buffer_.get(), wanted)
                          : start_ < 0       ? 0
                                             : read_once(fd_, start_, buffer_.get(), wanted, name_);
  jumped_ = false;
  if (got == 0) {
    at_eof_ = ran_short_ = true;
    return false;
  }
  end_ = got;
  return true;
}

std::size_t file_reader::read_at_shared(std::int64_t position, std::span<std::uint8_t> into) const {
  if (in_memory_) return from_memory(position, into.data(), into.size());
  std::size_t done = 0;
  while (done < into.size()) {
    const std::size_t got = read_once(fd_, position + static_cast<std::int64_t>(done), into.data() + done,
                                      into.size() - done, name_);
    if (got == 0) break;
    done += got;
  }
  return done;
}

// A file with a view mapped cannot be cut shorter by anyone meanwhile
// (Windows refuses), so a look that maps sees every byte it asked for; a
// stretch past the end of the file is not mapped at all.
bool file_reader::look_at(std::int64_t position, std::size_t length,
                          const std::function<void(const std::uint8_t*)>& look) {
  if (position < 0 || position + static_cast<std::int64_t>(length) > size()) return false;
  if (in_memory_) {
    look(memory_ + position);
    return true;
  }
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const auto granularity = static_cast<std::int64_t>(system.dwAllocationGranularity);
  const std::int64_t start = position / granularity * granularity;
  const std::size_t span = length + static_cast<std::size_t>(position - start);
  const HANDLE mapping = ::CreateFileMappingW(win32::handle_of(fd_), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return false;
  const auto from = static_cast<std::uint64_t>(start);
  void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(from >> 32),
                               static_cast<DWORD>(from & 0xFFFFFFFFu), span);
  if (view != nullptr) {
    look(static_cast<const std::uint8_t*>(view) + (position - start));
    ::UnmapViewOfFile(view);
  }
  ::CloseHandle(mapping);
  return view != nullptr;
}

std::int64_t file_reader::size() const {
  if (in_memory_) return static_cast<std::int64_t>(memory_size_);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(win32::handle_of(fd_), &size)) throw io_failure("examine", name_, win32::errno_of(::GetLastError()));
  return size.QuadPart;
}

void file_reader::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return;
  // Nothing is read once the file is closed: the buffer goes back to the
  // blocks the next buffers take.
  const stream_buffer given_back = std::move(buffer_);
  next_ = end_ = 0;
  if (const int error = win32::close_descriptor(fd); error != 0) throw io_failure("close", name_, error);
}

}  // namespace stm2bmp
