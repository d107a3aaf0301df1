// Reading a file: a buffered byte stream over a descriptor, with reads that
// pass the buffer by and a mapped look at a long stretch.
//
//   - a read that finds no byte returns false, leaves its destination byte as
//     it was and turns the end-of-file indication on; taking the last byte of
//     a file does not. With the indication on, reads find nothing until a
//     seek, whatever the file does meanwhile;
//   - a seek to or beyond the end succeeds and turns the indication off;
//   - a relative seek counts from the logical position (the bytes delivered so
//     far), and a seek that lands inside the buffer keeps the buffer, so the
//     column walks of the levelling stage do not re-read the file;
//   - positions are 64-bit;
//   - a read error other than end of file throws run_error naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "io/safe_open.h"
#include "io/stream_buffer.h"
#include "io/unnamed_file.h"

namespace stm2bmp {

class file_reader {
 public:
  // Opens `name` for reading ("rb"); throws open_failure(failure_text) if the
  // file is missing or unreadable, or is no regular file.
  file_reader(const std::string& name, std::string_view failure_text,
              std::size_t buffer_size = default_buffer_size, links follow = links::follow);
  // Reads the file of `fd`, which it owns from here on; `name` is what its
  // messages call it.
  file_reader(descriptor fd, const std::string& name, std::size_t buffer_size = default_buffer_size);
  // Reads `contents`, bytes held in memory, as a file of their length that
  // never changes: every read a copy, a look at them the bytes themselves.
  // They must outlive the reader. For the stages run on memory.
  file_reader(std::span<const std::uint8_t> contents, const std::string& name,
              std::size_t buffer_size = default_buffer_size);
  file_reader(file_reader&& other) noexcept;
  file_reader& operator=(file_reader&&) = delete;
  file_reader(const file_reader&) = delete;
  file_reader& operator=(const file_reader&) = delete;
  ~file_reader();

  bool get(std::uint8_t& dest) {
    if (next_ < end_) {
      dest = buffer_[next_++];
      return true;
    }
    return refill_and_get(dest);
  }

  // The bytes held and not yet delivered. A pass may work on them in place
  // and then consume() what it used; fill() refills an empty window and is
  // false at the end of the file.
  std::span<const std::uint8_t> window() const { return {buffer_.get() + next_, end_ - next_}; }
  void consume(std::size_t count) { next_ += count; }
  bool fill();

  // Up to into.size() bytes from `position` on, past the buffer and leaving
  // it alone: how many there were. For reads that jump about in large blocks.
  std::size_t read_at(std::int64_t position, std::span<std::uint8_t> into);
  // As read_at(), but touching nothing of the reader itself, so that several
  // threads may read at once.
  std::size_t read_at_shared(std::int64_t position, std::span<std::uint8_t> into) const;
  // Up to into.size() bytes from the current position on, straight into
  // `into`, past the buffer, which must hold nothing undelivered; moves on by
  // as many as there were, fewer only at the end of the file (which then
  // turns the end-of-file indication on). So a pass can read into another
  // stream's buffer and leave this one's memory untouched.
  std::size_t read_here(std::span<std::uint8_t> into);

  // Hands `look` the `length` bytes from `position` on, mapped into memory
  // rather than read, for a few bytes here and there over a long stretch of
  // the file. False if they cannot be mapped, or if the file became shorter
  // while `look` was at them (it is then cut short, so it must leave
  // nothing half done that needs undoing).
  bool look_at(std::int64_t position, std::size_t length, const std::function<void(const std::uint8_t*)>& look);

  void seek(std::int64_t position);
  void skip(std::int64_t distance) { seek(position() + distance); }
  std::int64_t position() const { return start_ + static_cast<std::int64_t>(next_); }
  // Some read since the open found the end of the file; a seek does not undo it.
  bool ran_short() const { return ran_short_; }
  const file_id& id() const { return id_; }
  // Its descriptor, to make another of the same file (another_descriptor);
  // the reader keeps it.
  int shared_descriptor() const { return fd_; }
  std::int64_t size() const;
  const std::string& name() const { return name_; }
  // Closes the file and gives the buffer back (to the blocks that the next
  // buffers take, io/stream_buffer.h): nothing is read after it.
  void close();
  // From here on close() hands the descriptor to the
  // closing thread (io/closing_thread.h), returning at once, where the
  // system has one: for a file that no name leads to and that is not read
  // again, whose last close gives its blocks back while the run goes on, and
  // whose close can fail in no way that matters once it has been read.
  void close_on_thread() { on_thread_ = true; }

 private:
  bool refill_and_get(std::uint8_t& dest) {
    if (!fill()) return false;
    dest = buffer_[next_++];
    return true;
  }
  // Up to n bytes of the contents in memory from `position` on: how many.
  std::size_t from_memory(std::int64_t position, std::uint8_t* into, std::size_t n) const;

  int fd_;
  std::string name_;
  std::size_t capacity_;
  stream_buffer buffer_;
  std::int64_t start_ = 0;  // file position of buffer_[0]
  std::size_t next_ = 0;    // next byte to deliver
  std::size_t end_ = 0;     // bytes held
  bool jumped_ = true;      // the next refill follows a seek out of the buffer
  bool at_eof_ = false;
  bool ran_short_ = false;
  bool on_thread_ = false;  // close() gives the buffer back and the descriptor to the closing thread
  file_id id_;
  bool in_memory_ = false;  // a reader of memory: fd_ is -1, the contents are these
  const std::uint8_t* memory_ = nullptr;
  std::size_t memory_size_ = 0;
};

}  // namespace stm2bmp
