// Folders: what is in one, and a lock that lets one conversion at a time
// write into it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace stm2bmp {

// The names in a folder, "." and ".." left out; none if it cannot be read.
std::vector<std::string> folder_names(const std::string& dir);

// Which folder `dir` is, to order and to tell apart: device and inode, or
// none if it cannot be examined. A file's name serves as well.
std::pair<std::uint64_t, std::uint64_t> folder_identity(const std::string& dir);

#ifdef _WIN32
// 0 if files may be made in `dir`, else the errno of why not (the folder's
// access list, asked by opening it to add a file).
int folder_write_error(const std::string& dir);
#endif

// An exclusive advisory lock (flock) on a folder itself, so that nothing new
// appears on disk for it (on Windows a mutex named after the folder);
// released when destroyed. Where the folder cannot be opened or the file
// system cannot lock, the lock counts as taken, error() says why, and the
// run goes on unlocked.
class folder_lock {
 public:
  explicit folder_lock(const std::string& dir = ".");
  folder_lock(folder_lock&& other) noexcept;
  folder_lock& operator=(folder_lock&&) = delete;
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;
  ~folder_lock();

  // Takes the lock if no other process holds it; false if one does.
  bool try_take();
  // Waits until the lock is free, then takes it.
  void take();
  // The errno of why the lock could not be held, or 0.
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

}  // namespace stm2bmp
