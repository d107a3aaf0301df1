// Folder listing and the folder lock.
#include "io/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace stm2bmp {

// Lists and identifies folders, and locks one through flock() on a descriptor of the folder
// itself. A folder_lock opens that descriptor when made and keeps it until destroyed; try_take()
// and take() act on it. With a descriptor of -1, after a failed open or a move, both return at
// once.
std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

std::pair<std::uint64_t, std::uint64_t> folder_identity(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

folder_lock::folder_lock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) error_ = errno;
}

folder_lock::folder_lock(folder_lock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::exchange(other.error_, 0)) {}

folder_lock::~folder_lock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

bool folder_lock::try_take() {
  if (fd_ < 0) return true;
  int got;
  do {
    got = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (got != 0 && errno == EINTR);
  if (got == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  error_ = errno;  // ENOLCK, say, on a network file system
  return true;
}

void folder_lock::take() {
  if (fd_ < 0) return;
  int got;
  do {
    got = ::flock(fd_, LOCK_EX);
  } while (got != 0 && errno == EINTR);
  if (got != 0) error_ = errno;
}

}  // namespace stm2bmp
