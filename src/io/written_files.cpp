// The written files: the write loop and the cut that a fatal signal makes
// (the table itself is in written_table.cpp).
#include "io/written_files.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "io/errors.h"
#include "io/written_table.h"
#include "signals.h"

namespace stm2bmp {

using written_table::dying;
using written_table::table;

output_file::~output_file() {
  if (fd_ < 0) return;
  if (::ftruncate(fd_, static_cast<off_t>(length())) != 0) {
    // an early end already on its way: what was written stays as it is
  }
  slot_->fd.store(-1);
  ::close(fd_);
}

int output_file::append(const std::uint8_t* data, std::size_t n, bool from_thread) {
  // A conversion beside others writes on a thread of its own too.
  from_thread = from_thread || signals::fatal_blocked_here();
  const std::int64_t at = length();
  std::size_t done = 0;
  while (done < n) {
    if (from_thread) {
      slot_->writing.store(true);
      if (dying.load()) {
        slot_->writing.store(false);
        return EINTR;
      }
    }
    const ssize_t wrote = ::pwrite(fd_, data + done, n - done, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
    const int error = wrote < 0 ? errno : wrote == 0 ? EIO : 0;
    if (wrote > 0) done += static_cast<std::size_t>(wrote);
    slot_->length.store(at + static_cast<std::int64_t>(done));
    if (from_thread) slot_->writing.store(false);
    if (error == EINTR) continue;
    if (error != 0) return error;
  }
  return 0;
}

void output_file::reserve(std::int64_t length) {
  const std::int64_t from = this->length();
  if (length > from) (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(length - from));
}

void output_file::cut_to(std::int64_t length) {
  slot_->length.store(length);
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) throw io_failure("write", name_, errno);
}

void output_file::close() {
  const int fd = fd_;
  fd_ = -1;
  const int cut = ::ftruncate(fd, static_cast<off_t>(length())) != 0 ? errno : 0;
  slot_->fd.store(-1);
  const int closed = ::close(fd) != 0 ? errno : 0;
  if (cut != 0) throw io_failure("write", name_, cut);
  if (closed != 0) throw io_failure("close", name_, closed);
}

// A write already under way would go on after the cut and could leave a gap
// of zeros where the cut fell, so the cut waits for it (a buffer's worth at
// most, and never past a second).
void cut_written_files() {
  dying.store(true);
  for (auto& s : table) {
    const int fd = s.fd.load();
    if (fd < 0) continue;
    const timespec pause{0, 1000000};
    for (int waited = 0; s.writing.load() && waited < 1000; ++waited) ::nanosleep(&pause, nullptr);
    if (::ftruncate(fd, static_cast<off_t>(s.length.load())) != 0) {
      // nothing more can be done on the way out
    }
  }
}

}  // namespace stm2bmp
