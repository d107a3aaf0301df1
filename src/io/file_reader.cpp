// The reader: buffered reads, reads past the buffer, the mapped look.
#include "io/file_reader.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "io/errors.h"
#include "signals.h"

namespace stm2bmp {
namespace {

// After a seek out of the buffer only this much is read: the column walks jump
// a whole row at a time and use two bytes of what they land on.
constexpr std::size_t jump_read_size = 4096;

}  // namespace

file_reader::file_reader(const std::string& name, std::string_view failure_text, std::size_t buffer_size, links follow)
    : fd_(open_to_read(name, failure_text, follow)),
      name_(name),
      capacity_(std::max<std::size_t>(buffer_size, 1)),
      buffer_(capacity_) {
  try {
    id_ = identify(fd_, name_);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

file_reader::file_reader(descriptor fd, const std::string& name, std::size_t buffer_size)
    : fd_(fd.fd), name_(name), capacity_(std::max<std::size_t>(buffer_size, 1)), buffer_(capacity_) {
  try {
    id_ = identify(fd_, name_);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

file_reader::file_reader(file_reader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      capacity_(other.capacity_),
      buffer_(std::move(other.buffer_)),
      start_(other.start_),
      next_(other.next_),
      end_(other.end_),
      jumped_(other.jumped_),
      at_eof_(other.at_eof_),
      ran_short_(other.ran_short_),
      id_(std::move(other.id_)) {}

file_reader::~file_reader() {
  if (fd_ >= 0) ::close(fd_);
}

void file_reader::seek(std::int64_t position) {
  const std::int64_t offset = position - start_;
  if (offset >= 0 && offset <= static_cast<std::int64_t>(end_)) {
    next_ = static_cast<std::size_t>(offset);
  } else {
    start_ = position;
    next_ = end_ = 0;
    jumped_ = true;
  }
  at_eof_ = false;
}

bool file_reader::fill() {
  if (next_ < end_) return true;
  // The end of the file stays the end until a seek, as with C streams.
  if (at_eof_) return false;
  start_ = position();
  next_ = end_ = 0;
  const std::size_t wanted = jumped_ ? std::min(capacity_, jump_read_size) : capacity_;
  ssize_t got;
  do {
    got = ::pread(fd_, buffer_.get(), wanted, static_cast<off_t>(start_));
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

std::size_t file_reader::read_at(std::int64_t position, std::span<std::uint8_t> into) {
  const std::size_t done = read_at_shared(position, into);
  if (done < into.size()) ran_short_ = true;
  return done;
}

std::size_t file_reader::read_here(std::span<std::uint8_t> into) {
  start_ = position();
  next_ = end_ = 0;
  if (at_eof_) return 0;
  const std::size_t got = read_at(start_, into);
  start_ += static_cast<std::int64_t>(got);
  jumped_ = false;
  if (got < into.size()) at_eof_ = true;
  return got;
}

bool file_reader::look_at(std::int64_t position, std::size_t length,
                          const std::function<void(const std::uint8_t*)>& look) {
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
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw io_failure("examine", name_, errno);
  return static_cast<std::int64_t>(st.st_size);
}

void file_reader::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) throw io_failure("close", name_, errno);
}

}  // namespace stm2bmp
