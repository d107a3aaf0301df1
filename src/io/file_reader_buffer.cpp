// The reader's part that is the same on every system: its making and
// moving, the seek, and the reads past the buffer; the system's calls are in
// file_reader.cpp and its Windows side.
#include <algorithm>
#include <cstring>
#include <utility>

#include "io/file_reader.h"
#include "io/file_reader_io.h"

namespace stm2bmp {

// Keeps one stretch of the file in memory: buffer_ holds end_ bytes from file position start_ on,
// and next_ marks the next to deliver. A seek moves next_ or drops that stretch, leaving the
// reload to the next fill(). read_at() passes the buffer by, while read_here() empties it and
// moves the position on itself.
file_reader::file_reader(const std::string& name, std::string_view failure_text, std::size_t buffer_size, links follow)
    : fd_(open_to_read(name, failure_text, follow)),
      name_(name),
      capacity_(std::max<std::size_t>(buffer_size, 1)),
      buffer_(capacity_) {
  try {
    // The destructor does not run for a constructor that throws, so the descriptor is closed here.
    id_ = identify(fd_, name_);
  } catch (...) {
    file_reader_io::close_quietly(fd_);
    throw;
  }
}

file_reader::file_reader(descriptor fd, const std::string& name, std::size_t buffer_size)
    : fd_(fd.fd), name_(name), capacity_(std::max<std::size_t>(buffer_size, 1)), buffer_(capacity_) {
  try {
    id_ = identify(fd_, name_);
  } catch (...) {
    file_reader_io::close_quietly(fd_);
    throw;
  }
}

file_reader::file_reader(std::span<const std::uint8_t> contents, const std::string& name, std::size_t buffer_size)
    : fd_(-1),
      name_(name),
      capacity_(std::max<std::size_t>(buffer_size, 1)),
      buffer_(capacity_),
      in_memory_(true),
      memory_(contents.data()),
      memory_size_(contents.size()) {}

std::size_t file_reader::from_memory(std::int64_t position, std::uint8_t* into, std::size_t n) const {
  if (position < 0 || static_cast<std::uint64_t>(position) >= memory_size_) return 0;
  const std::size_t got = std::min(n, memory_size_ - static_cast<std::size_t>(position));
  if (got > 0) std::memcpy(into, memory_ + position, got);
  return got;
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
      on_thread_(other.on_thread_),
      id_(std::move(other.id_)),
      in_memory_(other.in_memory_),
      memory_(other.memory_),
      memory_size_(other.memory_size_) {}

file_reader::~file_reader() {
  if (fd_ >= 0) file_reader_io::close_quietly(fd_);
}

void file_reader::seek(std::int64_t position) {
  const std::int64_t offset = position - start_;
  // Landing exactly on end_ counts as inside: with start_ 4096 and end_ 100, a seek to 4196 leaves
  // jumped_ alone, so it does not shrink the next refill.
  if (offset >= 0 && offset <= static_cast<std::int64_t>(end_)) {
    next_ = static_cast<std::size_t>(offset);
  } else {
    start_ = position;
    next_ = end_ = 0;
    jumped_ = true;
  }
  at_eof_ = false;
}

std::size_t file_reader::read_at(std::int64_t position, std::span<std::uint8_t> into) {
  const std::size_t done = read_at_shared(position, into);
  if (done < into.size()) ran_short_ = true;
  return done;
}

std::size_t file_reader::read_here(std::span<std::uint8_t> into) {
  // position() adds next_, so it is taken before next_ is zeroed.
  start_ = position();
  next_ = end_ = 0;
  if (at_eof_) return 0;
  const std::size_t got = read_at(start_, into);
  start_ += static_cast<std::int64_t>(got);
  jumped_ = false;
  if (got < into.size()) at_eof_ = true;
  return got;
}

}  // namespace stm2bmp
