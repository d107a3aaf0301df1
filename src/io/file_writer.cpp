// The writer: buffering, the writing thread, the copy into a second file.
#include "io/file_writer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "io/errors.h"

namespace stm2bmp {

file_writer::file_writer(const std::string& name, std::string_view failure_text, std::size_t buffer_size,
                         std::span<const file_id> keep)
    : file_(std::make_shared<output_file>(open_to_write(name, failure_text, keep), name)),
      capacity_(std::max<std::size_t>(buffer_size, 1)),
      buffer_(capacity_) {}

file_writer::file_writer(descriptor fd, const std::string& name, std::size_t buffer_size)
    : file_(std::make_shared<output_file>(fd.fd, name)), capacity_(std::max<std::size_t>(buffer_size, 1)), buffer_(capacity_) {}

file_writer::~file_writer() {
  if (!file_) return;
  // An early end of the run: keep on disk what was written, as far as the
  // disk takes it, and say nothing more; the reason is already on its way.
  // A file lent to another writer holds nothing of this one's.
  try {
    if (!lent()) drain();
  } catch (const run_error&) {
  }
  abandon();
}

// The way out after a failure: the thread done with the files first, then
// the file cut to what was written and closed, whatever fails on the way.
void file_writer::abandon() {
  if (thread_) thread_->settle();
  thread_.reset();
  also_.reset();
  file_.reset();
}

void file_writer::write(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const std::span<std::uint8_t> room = space();
    const std::size_t n = std::min(count, room.size());
    std::memcpy(room.data(), bytes, n);
    commit(n);
    bytes += n;
    count -= n;
  }
}

void file_writer::reserve(std::int64_t length) {
  expected_ = std::max(expected_, length);
  file_->reserve(length);
}

void file_writer::also_into(file_writer& other) {
  other.flush();
  other.thread_.reset();
  also_ = other.file_;
}

void file_writer::drain() {
  if (lent()) throw std::logic_error(file_->name() + " written while another writer writes it");
  if (!thread_ && std::max(expected_, handed_ + static_cast<std::int64_t>(used_)) >= thread_from_) {
    try {
      thread_ = borrow_writing_thread(capacity_);
      thread_->write_to(*file_, also_.get());
    } catch (const std::system_error&) {
      thread_from_ = INT64_MAX;  // no thread to be had: this one writes
    }
  }
  if (!thread_) {
    write_out();
    return;
  }
  if (used_ == 0) return;
  const std::size_t n = std::exchange(used_, 0);
  buffer_ = thread_->hand_over(std::move(buffer_), n);
  handed_ += static_cast<std::int64_t>(n);
}

// The buffer written here and now, then to the second file, if any.
void file_writer::write_out() {
  const std::int64_t before = file_->length();
  if (const int error = file_->append(buffer_.get(), used_, false); error != 0) {
    // Keep what did not go out, so the buffer still holds the file's tail.
    const auto done = static_cast<std::size_t>(file_->length() - before);
    std::memmove(buffer_.get(), buffer_.get() + done, used_ - done);
    used_ -= done;
    handed_ += static_cast<std::int64_t>(done);
    throw io_failure("write", file_->name(), error);
  }
  const std::size_t n = std::exchange(used_, 0);
  handed_ += static_cast<std::int64_t>(n);
  if (also_)
    if (const int error = also_->append(buffer_.get(), n, false); error != 0) throw io_failure("write", also_->name(), error);
}

void file_writer::flush() {
  drain();
  if (thread_) thread_->finish();
}

void file_writer::cut_to(std::int64_t length) {
  flush();
  file_->cut_to(length);
  handed_ = length;
}

void file_writer::close() {
  try {
    flush();
    thread_.reset();
    also_.reset();
    file_->close();
    file_.reset();
  } catch (...) {
    abandon();
    throw;
  }
}

}  // namespace stm2bmp
