// Unnamed files: O_TMPFILE where the file system has it, else a file made
// under a fresh name and removed at once.
#include "io/unnamed_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "io/errors.h"
#include "messages.h"

namespace stm2bmp {

int open_unnamed(const std::string& folder, std::string_view failure_text) {
  const std::string where = folder.empty() ? "." : folder;
  int fd;
  do {
    fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  // Some file systems have no unnamed files (EOPNOTSUPP, EISDIR on old kernels).
  const std::string pattern = where + "/.stm2bmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw open_failure(failure_text, text::no_unnamed_file(where, std::strerror(errno)));
  ::unlink(name.data());
  return fd;
}

std::int64_t free_bytes(const std::string& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &fs) != 0) return -1;
  const unsigned long long bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  return bytes > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(bytes);
}

int another_descriptor(int fd, const std::string& name) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw io_failure("open again", name, errno);
  return copy;
}

}  // namespace stm2bmp
