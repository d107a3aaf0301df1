// Files in memory: memfd_create, mapped with mmap.
#include "io/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io/errors.h"
#include "io/unnamed_file.h"

namespace stm2bmp {

int open_in_memory(const std::string& name, std::int64_t bytes) {
  const int fd = ::memfd_create("stm2bmp", MFD_CLOEXEC);
  if (fd < 0) throw io_failure("make", name, errno);
  if (bytes > 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    const int error = errno;
    ::close(fd);
    throw io_failure("make", name, error);
  }
  return fd;
}

mapped_file::mapped_file(int fd, std::size_t bytes, bool writable, const std::string& name) : size_(bytes) {
  if (bytes == 0) return;
  void* at = ::mmap(nullptr, bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) throw io_failure("map", name, errno);
  data_ = static_cast<std::uint8_t*>(at);
}

mapped_file::~mapped_file() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

scratch_memory::scratch_memory(std::size_t bytes, const std::string& name) : size_(bytes) {
  if (bytes == 0) return;
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw io_failure("make", name, errno);
  (void)::madvise(at, bytes, MADV_HUGEPAGE);  // a hint: without it, small pages
  data_ = static_cast<std::uint8_t*>(at);
}

scratch_memory::~scratch_memory() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

owned_fd::~owned_fd() {
  if (fd_ >= 0) ::close(fd_);
}

int owned_fd::another(const std::string& name) const { return another_descriptor(fd_, name); }

void cut_memory_file(int fd, std::int64_t bytes, const std::string& name) {
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) throw io_failure("cut", name, errno);
}

std::int64_t give_back_pages(int fd, std::int64_t from, std::int64_t to) {
  static const auto page = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  const std::int64_t first = std::min((from + page - 1) / page * page, to), end = to / page * page;
  if (end > first) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, first, end - first);
  return first;
}

}  // namespace stm2bmp
