// Preloaded into the converter to make one file fail as a disk or a file
// system would, where no real condition can be arranged from outside:
//
//   FAULT_FILE=name         the file to act on (as the program names it); a
//                           file renamed to that name is it from then on, as
//                           if just opened (an old file replaced by a new one)
//   FAULT_OPEN=n            its n-th open fails with EACCES
//   FAULT_OPEN_ERRNO=e      ... with errno e instead (24 is EMFILE)
//   FAULT_FSTAT=1           fstat of it fails with EIO
//   FAULT_TRUNCATE=n        its n-th ftruncate (counted from its last open)
//                           fails with EIO
//   FAULT_WRITE_AFTER=k     once k bytes went to it, writes (write, pwrite)
//                           fail with ENOSPC
//   FAULT_RESIZE=n:size     just before its n-th open, another process cuts or
//                           extends it to `size` bytes
//   FAULT_CUT_READ=k:size   once the main thread has read k bytes of it
//                           (pread), another process cuts it to `size` bytes
//   FAULT_ACCESS=1          access() to it is refused with EACCES (a
//                           folder this user may not write into, for root)
//   FAULT_THREADS=n         only the first n threads can be made (any file)
//   FAULT_THREADS_MADE=f    the number of threads made is written into the
//                           file f as the process exits
//   FAULT_FLOCK=e           flock of it fails with errno e (37 is ENOLCK)
//   FAULT_FREE_SPACE=n      statvfs of any folder says n bytes are free for
//                           this user (blocks of 4096 bytes; any file)
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Writing threads write while the main thread opens and closes: atomics.
std::atomic<int> opens{0};
std::atomic<int> fault_fd{-1};
std::atomic<long long> written{0};
std::atomic<long long> read_by_main{0};
std::atomic<bool> cut{false};
std::atomic<int> truncates{0};

const char* fault_file() { return std::getenv("FAULT_FILE"); }

long long setting(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoll(v) : -1;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int shim_open(const char* symbol, const char* path, int flags, mode_t mode) {
  using open_fn = int (*)(const char*, int, ...);
  const char* target = fault_file();
  const bool ours = target != nullptr && std::strcmp(path, target) == 0;
  const int n = ours ? ++opens : opens.load();
  if (ours && n == setting("FAULT_OPEN")) {
    const long long error = setting("FAULT_OPEN_ERRNO");
    errno = error > 0 ? static_cast<int>(error) : EACCES;
    return -1;
  }
  if (const char* resize = std::getenv("FAULT_RESIZE"); ours && resize != nullptr && n == std::atoi(resize))
    if (::truncate(path, std::atoll(std::strchr(resize, ':') + 1)) != 0) return -1;
  const int fd = real<open_fn>(symbol)(path, flags, mode);
  if (ours && fd >= 0) {
    fault_fd = fd;
    written = 0;
    truncates = 0;
  }
  return fd;
}

// The bytes of a write to the faulty file that may still go: -1 for a full
// disk now, else `count` or fewer.
long long allowed(int fd, size_t count) {
  const long long limit = setting("FAULT_WRITE_AFTER");
  if (fd != fault_fd || limit < 0) return static_cast<long long>(count);
  const long long so_far = written.load();
  if (so_far >= limit) return -1;
  return std::min(static_cast<long long>(count), limit - so_far);
}

ssize_t count_written(int fd, ssize_t n) {
  if (fd == fault_fd && n > 0) written += n;
  return n;
}

// After a read of the faulty file: cuts it once the main thread has read
// enough of it.
void count_read(int fd, ssize_t n) {
  const char* setting = std::getenv("FAULT_CUT_READ");
  if (setting == nullptr || fd != fault_fd || n <= 0 || ::gettid() != ::getpid()) return;
  if ((read_by_main += n) < std::atoll(setting) || cut.exchange(true)) return;
  if (::truncate(fault_file(), std::atoll(std::strchr(setting, ':') + 1)) != 0) std::abort();
}

}  // namespace

extern "C" {

std::atomic<long long> threads_made{0};

__attribute__((destructor)) void say_threads_made() {
  const char* file = std::getenv("FAULT_THREADS_MADE");
  if (file == nullptr) return;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%lld\n", threads_made.load());
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (::write(fd, text, static_cast<size_t>(n)) < 0) {
    // the test that reads it fails
  }
  ::close(fd);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static std::atomic<long long> tried{0};
  const long long most = setting("FAULT_THREADS");
  if (most >= 0 && tried++ >= most) return EAGAIN;
  const int made = real<create_fn>("pthread_create")(thread, attr, start, arg);
  if (made == 0) ++threads_made;
  return made;
}

ssize_t pread(int fd, void* buf, size_t count, off_t at) {
  using pread_fn = ssize_t (*)(int, void*, size_t, off_t);
  const ssize_t n = real<pread_fn>("pread")(fd, buf, count, at);
  count_read(fd, n);
  return n;
}

ssize_t pread64(int fd, void* buf, size_t count, off_t at) { return pread(fd, buf, count, at); }

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return shim_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return shim_open("open64", path, flags, mode);
}

ssize_t write(int fd, const void* buf, size_t count) {
  using write_fn = ssize_t (*)(int, const void*, size_t);
  const long long may = allowed(fd, count);
  if (may < 0) {
    errno = ENOSPC;
    return -1;
  }
  return count_written(fd, real<write_fn>("write")(fd, buf, static_cast<size_t>(may)));
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t at) {
  using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);
  const long long may = allowed(fd, count);
  if (may < 0) {
    errno = ENOSPC;
    return -1;
  }
  return count_written(fd, real<pwrite_fn>("pwrite")(fd, buf, static_cast<size_t>(may), at));
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t at) { return pwrite(fd, buf, count, at); }

int access(const char* path, int mode) {
  using access_fn = int (*)(const char*, int);
  const char* target = fault_file();
  if (target != nullptr && std::strcmp(path, target) == 0 && setting("FAULT_ACCESS") > 0) {
    errno = EACCES;
    return -1;
  }
  return real<access_fn>("access")(path, mode);
}

int fstat(int fd, struct stat* st) {
  using fstat_fn = int (*)(int, struct stat*);
  if (fd == fault_fd && setting("FAULT_FSTAT") > 0) {
    errno = EIO;
    return -1;
  }
  return real<fstat_fn>("fstat")(fd, st);
}

int fstat64(int fd, struct stat64* st) { return fstat(fd, reinterpret_cast<struct stat*>(st)); }

int ftruncate(int fd, off_t length) {
  using ftruncate_fn = int (*)(int, off_t);
  if (fd == fault_fd && ++truncates == setting("FAULT_TRUNCATE")) {
    errno = EIO;
    return -1;
  }
  return real<ftruncate_fn>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int flock(int fd, int operation) {
  if (const long long error = setting("FAULT_FLOCK"); fd == fault_fd && error > 0) {
    errno = static_cast<int>(error);
    return -1;
  }
  return real<int (*)(int, int)>("flock")(fd, operation);
}

// A new file takes the faulty file's name: the descriptor that writes it is
// the one to act on now, with the counts begun anew.
int rename(const char* from, const char* to) {
  using rename_fn = int (*)(const char*, const char*);
  const int renamed = real<rename_fn>("rename")(from, to);
  const char* target = fault_file();
  if (renamed != 0 || target == nullptr || std::strcmp(to, target) != 0) return renamed;
  using fstat_fn = int (*)(int, struct stat*);
  struct stat named {};
  if (::stat(to, &named) != 0) return renamed;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st {};
    if (real<fstat_fn>("fstat")(fd, &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino) {
      fault_fd = fd;
      written = 0;
      truncates = 0;
      break;
    }
  }
  return renamed;
}

int statvfs(const char* path, struct statvfs* fs) {
  using statvfs_fn = int (*)(const char*, struct statvfs*);
  const int status = real<statvfs_fn>("statvfs")(path, fs);
  if (const long long free = setting("FAULT_FREE_SPACE"); status == 0 && free >= 0) {
    fs->f_frsize = 4096;
    fs->f_bavail = static_cast<fsblkcnt_t>(free / 4096);
  }
  return status;
}

int statvfs64(const char* path, struct statvfs64* fs) { return statvfs(path, reinterpret_cast<struct statvfs*>(fs)); }

int close(int fd) {
  using close_fn = int (*)(int);
  int ours = fd;
  fault_fd.compare_exchange_strong(ours, -1);
  return real<close_fn>("close")(fd);
}

}  // extern "C"
