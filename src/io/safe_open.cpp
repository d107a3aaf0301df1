// Safe opens: file kinds, links, the same-file check.
#include "io/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io/errors.h"
#include "io/replacement.h"
#include "messages.h"

namespace stm2bmp {
namespace {

int open_fd(const std::string& name, int flags) {
  int fd;
  do {
    // Never blocks: a FIFO without a writer opens at once, one without a
    // reader fails, and either is refused below.
    fd = ::open(name.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

// What stands at `name` when it is not a file the program can use, for the
// detail of a failed open; empty when nothing unusual is there (a missing
// file, or one it may not open).
std::string what_is_at(const std::string& name, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(name.c_str(), &st) : ::lstat(name.c_str(), &st)) != 0) {
    const bool loop = errno == ELOOP;
    if (!follow || ::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
    return loop ? text::link_loop(name) : text::dangling_link(name);
  }
  if (S_ISLNK(st.st_mode)) return text::symbolic_link(name);
  return S_ISREG(st.st_mode) ? std::string() : text::not_a_file(name, file_kind(st.st_mode));
}

// Opens `name` and makes sure it is a regular file; else throws
// open_failure(failure_text) with what is there instead.
int open_regular(const std::string& name, int flags, std::string_view failure_text) {
  const int fd = open_fd(name, flags);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP && (flags & O_NOFOLLOW)) throw open_failure(failure_text, text::symbolic_link(name));
    std::string detail = what_is_at(name, !(flags & O_NOFOLLOW));
    // Whatever else keeps the file from opening is said with the reason, a
    // missing file too: the fixed message names no file and gives no reason.
    if (detail.empty() && (flags & O_CREAT)) detail = text::cannot_create(name, std::strerror(error));
    if (detail.empty()) detail = text::cannot_open(name, std::strerror(error));
    throw open_failure(failure_text, detail);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw open_failure(failure_text, text::cannot_open(name, std::strerror(error)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw open_failure(failure_text, text::not_a_file(name, file_kind(st.st_mode)));
  }
  // Reads and writes of a regular file wait as they always did.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int open_to_read(const std::string& name, std::string_view failure_text, links follow) {
  return open_regular(name, O_RDONLY | (follow == links::refuse ? O_NOFOLLOW : 0), failure_text);
}

int open_to_write(const std::string& name, std::string_view failure_text, std::span<const file_id> keep) {
  int fd = open_regular(name, O_WRONLY | O_CREAT | O_NOFOLLOW, failure_text);
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw io_failure("examine", name, errno);
    for (const file_id& k : keep)
      if (k.device == static_cast<std::uint64_t>(st.st_dev) && k.inode == static_cast<std::uint64_t>(st.st_ino))
        throw open_failure(failure_text, text::same_file(name, k.name));
    // Emptied only once it is known to be one of the run's own files: from
    // here on the name leads to nothing of an older file, so whenever the
    // run ends it holds a prefix of what it was to be. An old file with
    // blocks to give back is put aside for a new empty one, where that is
    // the same to a user (replacement.h); it is emptied where it is if not.
    if (st.st_blocks > 0) {
      const int fresh = replace_with_empty(name, fd, st);
      if (fresh >= 0) return fresh;
    }
    int cut;
    do {
      cut = ::ftruncate(fd, 0);
    } while (cut != 0 && errno == EINTR);
    if (cut != 0) throw open_failure(failure_text, text::cannot_empty(name, std::strerror(errno)));
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

file_id identify(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw io_failure("examine", name, errno);
  return file_id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), name};
}

bool is_regular_file(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool something_at(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

}  // namespace stm2bmp
