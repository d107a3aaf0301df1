// The looks before a batch side by side, on POSIX systems.
#include "io/write_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace stm2bmp {
namespace {

// A descriptor of `name` opened as the run opens it, without creating or
// emptying it, then closed: whether it opened and is a regular file.
bool opens_as_a_file(const std::string& name, int flags) {
  int fd;
  do {
    fd = ::open(name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st {};
  const bool file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return file;
}

}  // namespace

bool could_write_and_read(const std::string& name, const std::string& folder) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    // A new file gets 0666 less the umask: one that takes away this user's
    // reading or writing would fail where the run reads back what it wrote.
    // Read by setting it, before any thread of the batch is made.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if ((mask & 0600) != 0) return false;
    return ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
  }
  return S_ISREG(st.st_mode) && opens_as_a_file(name, O_WRONLY) && opens_as_a_file(name, O_RDONLY);
}

standing what_stands_at(const std::string& name, links follow) {
  struct stat st {};
  if ((follow == links::follow ? ::stat(name.c_str(), &st) : ::lstat(name.c_str(), &st)) == 0)
    return {standing::kind::something, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (follow == links::follow && ::lstat(name.c_str(), &st) == 0) return {standing::kind::dangling_link};
  return {};
}

}  // namespace stm2bmp
