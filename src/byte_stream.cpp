#include "byte_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "messages.h"

namespace stm2bmp {
namespace {

// After a seek out of the buffer only this much is read: the column walks jump
// a whole row at a time and use two bytes of what they land on.
constexpr std::size_t jump_read_size = 4096;

std::string failed(std::string_view operation, const std::string& name, int error) {
  return text::stream_failed(operation, name, std::strerror(error));
}

int open_or_fail(const std::string& name, int flags, std::string_view failure_text) {
  int fd;
  do {
    fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw open_failure(failure_text);
  // open() lets a directory be opened for reading; a file is what is meant.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw open_failure(failure_text);
  }
  return fd;
}

}  // namespace

file_reader::file_reader(const std::string& name, std::string_view failure_text,
                         std::size_t buffer_size)
    : fd_(open_or_fail(name, O_RDONLY, failure_text)),
      name_(name),
      capacity_(std::max<std::size_t>(buffer_size, 1)),
      buffer_(new std::uint8_t[capacity_]) {}

file_reader::file_reader(file_reader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      capacity_(other.capacity_),
      buffer_(std::move(other.buffer_)),
      start_(other.start_),
      next_(other.next_),
      end_(other.end_),
      jumped_(other.jumped_),
      at_eof_(other.at_eof_) {}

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
  if (got < 0) throw run_error(failed("read", name_, errno));
  jumped_ = false;
  if (got == 0) {
    at_eof_ = true;
    return false;
  }
  end_ = static_cast<std::size_t>(got);
  return true;
}

std::int64_t file_reader::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw run_error(failed("examine", name_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

void file_reader::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) throw run_error(failed("close", name_, errno));
}

file_writer::file_writer(const std::string& name, std::string_view failure_text,
                         std::size_t buffer_size)
    : fd_(open_or_fail(name, O_WRONLY | O_CREAT | O_TRUNC, failure_text)),
      name_(name),
      capacity_(std::max<std::size_t>(buffer_size, 1)),
      buffer_(new std::uint8_t[capacity_]) {}

file_writer::file_writer(file_writer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      capacity_(other.capacity_),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)) {}

file_writer::~file_writer() {
  if (fd_ < 0) return;
  // An early end of the run: keep on disk what was written, as far as the
  // disk takes it, and say nothing more; the reason is already on its way.
  try {
    drain();
  } catch (const run_error&) {
  }
  ::close(fd_);
}

void file_writer::write(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) put(bytes[i]);
}

void file_writer::drain() {
  std::size_t done = 0;
  while (done < used_) {
    const ssize_t wrote = ::write(fd_, buffer_.get() + done, used_ - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const int error = wrote < 0 ? errno : EIO;
      // Keep what did not go out, so the buffer still reflects the file's tail.
      std::memmove(buffer_.get(), buffer_.get() + done, used_ - done);
      used_ -= done;
      throw run_error(failed("write", name_, error));
    }
    done += static_cast<std::size_t>(wrote);
  }
  used_ = 0;
}

void file_writer::close() {
  drain();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) throw run_error(failed("close", name_, errno));
}

}  // namespace stm2bmp
