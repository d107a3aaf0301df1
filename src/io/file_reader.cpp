// The reader's POSIX side: buffered reads, reads past the buffer, the mapped
// look (the rest is in file_reader_buffer.cpp).
#include "io/file_reader.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "io/closing_thread.h"
#include "io/errors.h"
#include "io/file_reader_io.h"
#include "signals.h"

namespace stm2bmp {
namespace {

// After a seek out of the buffer only this much is read: the column walks jump
// a whole row at a time and use two bytes of what they land on.
constexpr std::size_t jump_read_size = 4096;

}  // namespace

namespace file_reader_io {

void close_quietly(int fd) { ::close(fd); }

}  // namespace file_reader_io

bool file_reader::fill() {
  if (next_ < end_) return true;
  // The end of the file stays the end until a seek, as with C streams.
  if (at_eof_) return false;
  start_ = position();
  next_ = end_ = 0;
  const std::size_t wanted = jumped_ ? std::min(capacity_, jump_read_size) : capacity_;
  ssize_t got;
  do {
    got = in_memory_ ? static_cast<ssize_t>(from_memory(start_, buffer_.get(), wanted))
                             : ::pread(fd_, buffer_.get(), wanted, static_cast<off_t>(start_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw io_failure("read", name_, errno);
  jumped_ = false;
  if (got == 0) {
    at_eof_ = ran_short_ = true;
    return false;
  }
  end_ = static_cast<std::size_t>(got);
  return true;
}

std::size_t file_reader::read_at_shared(std::int64_t position, std::span<std::uint8_t> into) const {
  if (in_memory_) return from_memory(position, into.data(), into.size());
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got =
        ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(position + static_cast<std::int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw io_failure("read", name_, errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool file_reader::look_at(std::int64_t position, std::size_t length,
                          const std::function<void(const std::uint8_t*)>& look) {
  if (in_memory_) {
    if (position < 0 || static_cast<std::uint64_t>(position) + length > memory_size_) return false;
    look(memory_ + position);
    return true;
  }
  const auto page = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  const std::int64_t start = position / page * page;
  const std::size_t span = length + static_cast<std::size_t>(position - start);
  void* mapped = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
  if (mapped == MAP_FAILED) return false;
  // A page past the end of a file that shrank meanwhile raises SIGBUS.
  const bool whole = signals::unless_bus_error([&] { look(static_cast<const std::uint8_t*>(mapped) + (position - start)); });
  ::munmap(mapped, span);
  return whole;
}

std::int64_t file_reader::size() const {
  if (in_memory_) return static_cast<std::int64_t>(memory_size_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw io_failure("examine", name_, errno);
  return static_cast<std::int64_t>(st.st_size);
}

void file_reader::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return;
  // Nothing is read once the file is closed: the buffer goes back to the
  // blocks the next buffers take, so that a stage after the close can have
  // its memory.
  const stream_buffer given_back = std::move(buffer_);
  next_ = end_ = 0;
  if (on_thread_)
    close_beside(fd);
  else if (::close(fd) != 0)
    throw io_failure("close", name_, errno);
}

}  // namespace stm2bmp
