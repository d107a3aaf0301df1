// Writing a file: a buffered byte stream into an output_file, written out
// by a writing thread once the file is large.
//
//   - an existing file is emptied on open (or put aside for a new empty
//     file that takes its name: io/replacement.h), so at every moment, even
//     after a SIGKILL, the name leads to a prefix of what the run writes and
//     to nothing of an older file; it is cut to the length written when the
//     writer is done,
//     on every way out (close(), an early end of the run, the destructor, a
//     fatal signal), which gives back the blocks set aside and not written;
//   - every failed write or close throws run_error naming the file; a writer
//     destroyed without close() still writes out what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "io/safe_open.h"
#include "io/stream_buffer.h"
#include "io/unnamed_file.h"
#include "io/writing_thread.h"
#include "io/written_files.h"

namespace stm2bmp {

class file_writer {
 public:
  // Opens `name` for writing ("wb"); throws open_failure(failure_text) if that
  // fails, if the name is a symbolic link or no regular file, or if it is one
  // of the files in `keep`, which are then left as they were.
  file_writer(const std::string& name, std::string_view failure_text,
              std::size_t buffer_size = default_buffer_size, std::span<const file_id> keep = {});
  // Writes the file of `fd`, an empty file open for writing, which it owns
  // from here on; `name` is what its messages call it.
  file_writer(descriptor fd, const std::string& name, std::size_t buffer_size = default_buffer_size);
  file_writer(file_writer&& other) noexcept = default;
  file_writer& operator=(file_writer&&) = delete;
  file_writer(const file_writer&) = delete;
  file_writer& operator=(const file_writer&) = delete;
  ~file_writer();

  // Once a file has grown past this, or is told with reserve() that it will,
  // a writing thread writes its full buffers while the pass fills the next.
  // A failed write then shows at the next buffer, or at close().
  static constexpr std::int64_t background_from = std::int64_t{4} << 20;
  // Another length for that, before anything is written (the fuzz harness
  // reaches the writing threads with small files).
  void thread_from(std::int64_t length) { thread_from_ = length; }

  void put(std::uint8_t byte) {
    if (used_ == capacity_) drain();
    buffer_[used_++] = byte;
  }
  // Free room in the buffer, never empty: a pass may write into it in place
  // and then commit() what it wrote.
  std::span<std::uint8_t> space() {
    if (used_ == capacity_) drain();
    return {buffer_.get() + used_, capacity_ - used_};
  }
  void commit(std::size_t count) { used_ += count; }
  // One whole record, such as a bitmap header.
  void write(const std::uint8_t* bytes, std::size_t count);

  // Says the file will be `length` bytes long once written: its blocks are
  // set aside at once where the file system can (cheaper writes), and its
  // writing thread, if it is that large, starts with the first buffer.
  void reserve(std::int64_t length);
  // From here on every buffer of this file goes to `other`'s file as well,
  // after what `other` holds, which goes out first. `other` may not be
  // written to until this writer is done. Before anything is written here.
  void also_into(file_writer& other);
  // Everything written so far is in the file.
  void flush();
  // Flushes and takes the file back to its first `length` bytes.
  void cut_to(std::int64_t length);
  // Flushes, cuts to the length written and closes; throws run_error if any
  // of it fails.
  void close();
  const std::string& name() const { return file_->name(); }

 private:
  void drain();
  void write_out();
  void abandon();
  bool lent() const { return file_.use_count() > 1; }

  std::shared_ptr<output_file> file_;
  std::shared_ptr<output_file> also_;  // another writer's file, which gets every buffer too
  std::size_t capacity_;
  stream_buffer buffer_;
  std::size_t used_ = 0;
  std::int64_t handed_ = 0;    // bytes handed on to the file or its thread
  std::int64_t expected_ = 0;  // the length it will have, where told
  std::int64_t thread_from_ = background_from;
  lent_thread thread_;
};

}  // namespace stm2bmp
