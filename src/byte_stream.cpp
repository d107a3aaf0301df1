#include "byte_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "messages.h"
#include "signals.h"

namespace stm2bmp {
namespace {

// After a seek out of the buffer only this much is read: the column walks jump
// a whole row at a time and use two bytes of what they land on.
constexpr std::size_t jump_read_size = 4096;

std::string failed(std::string_view operation, const std::string& name, int error) {
  return text::stream_failed(operation, name, std::strerror(error));
}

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
  if ((follow ? ::stat(name.c_str(), &st) : ::lstat(name.c_str(), &st)) != 0) return {};
  if (S_ISLNK(st.st_mode)) return text::symbolic_link(name);
  return S_ISREG(st.st_mode) ? std::string() : text::not_a_file(name, file_kind(st.st_mode));
}

file_id identify(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw run_error(failed("examine", name, errno));
  return file_id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), name};
}

// Opens `name` and makes sure it is a regular file; else throws
// open_failure(failure_text) with what is there instead.
int open_file(const std::string& name, int flags, std::string_view failure_text) {
  const int fd = open_fd(name, flags);
  if (fd < 0) {
    if (errno == ELOOP && (flags & O_NOFOLLOW)) throw open_failure(failure_text, text::symbolic_link(name));
    throw open_failure(failure_text, what_is_at(name, !(flags & O_NOFOLLOW)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw open_failure(failure_text, text::not_a_file(name, file_kind(st.st_mode)));
  }
  // Reads and writes of a regular file wait as they always did.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int open_for_writing(const std::string& name, std::string_view failure_text, std::span<const file_id> keep) {
  // Not emptied on open: written over, and cut to its new length when closed.
  const int fd = open_file(name, O_WRONLY | O_CREAT | O_NOFOLLOW, failure_text);
  try {
    const file_id id = identify(fd, name);
    for (const file_id& k : keep)
      if (k.device == id.device && k.inode == id.inode) throw open_failure(failure_text, text::same_file(name, k.name));
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

// The files being written and their lengths so far, for a signal handler to
// cut them to: lock-free atomics, which a handler may read.
struct written_file {
  std::atomic<int> fd{-1};
  std::atomic<std::int64_t> length{0};
  std::atomic<bool> writing{false};  // a writing thread is inside a write
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
constexpr int written_slots = 16;
written_file written_files[written_slots];

// Set on the way out: writing threads start no further write.
std::atomic<bool> dying{false};

// A write already under way would go on after the cut and could leave a gap
// of zeros where the cut fell, so the cut waits for it (a buffer's worth at
// most, and never past a second).
void cut_written_files() {
  dying.store(true);
  for (auto& f : written_files) {
    const int fd = f.fd.load();
    if (fd < 0) continue;
    const timespec pause{0, 1000000};
    for (int waited = 0; f.writing.load() && waited < 1000; ++waited) ::nanosleep(&pause, nullptr);
    if (::ftruncate(fd, static_cast<off_t>(f.length.load())) != 0) {
      // nothing more can be done on the way out
    }
  }
}

int take_slot(int fd) {
  before_fatal_signals(cut_written_files);
  for (int i = 0; i < written_slots; ++i) {
    int free = -1;
    if (written_files[i].fd.compare_exchange_strong(free, fd)) {
      written_files[i].length.store(0);
      return i;
    }
  }
  return -1;  // more files than slots: a signal leaves this one as it is
}

std::atomic<unsigned> streams_made{0};

// The second file a writing thread writes each buffer to.
struct copy_target {
  int fd;
  std::string name;
  int slot;
  std::int64_t at;  // where its next byte goes
};

struct written_out {
  std::size_t done;  // bytes written
  int error;         // 0, or why the rest was not
};

// Writes `n` bytes at file position `at`, all of them unless a write fails,
// keeping the signal handler's length of the file in `slot` up to date. A
// writing thread `announces` each write, so that a handler cutting the file
// waits for it, and starts none once the process is on its way out.
written_out write_at(int fd, const std::uint8_t* data, std::size_t n, std::int64_t at, int slot, bool announces) {
  written_file* const f = slot >= 0 ? &written_files[slot] : nullptr;
  std::size_t done = 0;
  while (done < n) {
    if (announces && f != nullptr) {
      f->writing.store(true);
      if (dying.load()) {
        f->writing.store(false);
        return {done, EINTR};
      }
    }
    const ssize_t wrote = ::pwrite(fd, data + done, n - done, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
    const int error = wrote < 0 ? errno : wrote == 0 ? EIO : 0;
    if (wrote > 0) done += static_cast<std::size_t>(wrote);
    if (f != nullptr) {
      f->length.store(at + static_cast<std::int64_t>(done));
      if (announces) f->writing.store(false);
    }
    if (error == EINTR) continue;
    if (error != 0) return {done, error};
  }
  return {done, 0};
}

}  // namespace

void stream_buffer::release::operator()(std::uint8_t* p) const { std::free(p); }

stream_buffer::stream_buffer(std::size_t size) {
  constexpr std::size_t page = 4096, line = 64;
  const std::size_t stagger = line * 3 * (streams_made++ % 8);
  const std::size_t whole = (size + stagger + page - 1) / page * page;
  base_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(page, whole)));
  if (!base_) throw std::bad_alloc();
  data_ = base_.get() + stagger;
}

file_reader::file_reader(const std::string& name, std::string_view failure_text,
                         std::size_t buffer_size, links follow)
    : fd_(open_file(name, O_RDONLY | (follow == links::refuse ? O_NOFOLLOW : 0), failure_text)),
      name_(name),
      capacity_(std::max<std::size_t>(buffer_size, 1)),
      buffer_(capacity_) {
  try {
    id_ = identify(fd_, name_);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

file_reader::file_reader(file_reader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      capacity_(other.capacity_),
      buffer_(std::move(other.buffer_)),
      start_(other.start_),
      next_(other.next_),
      end_(other.end_),
      jumped_(other.jumped_),
      at_eof_(other.at_eof_),
      ran_short_(other.ran_short_),
      id_(std::move(other.id_)) {}

file_reader::~file_reader() {
  if (fd_ >= 0) ::close(fd_);
}

void file_reader::seek(std::int64_t position) {
  const std::int64_t offset = position - start_;
  if (offset >= 0 && offset <= static_cast<std::int64_t>(end_)) {
    next_ = static_cast<std::size_t>(offset);
  } else {
    start_ = position;
    next_ = end_ = 0;
    jumped_ = true;
  }
  at_eof_ = false;
}

bool file_reader::fill() {
  if (next_ < end_) return true;
  // The end of the file stays the end until a seek, as with C streams.
  if (at_eof_) return false;
  start_ = position();
  next_ = end_ = 0;
  const std::size_t wanted = jumped_ ? std::min(capacity_, jump_read_size) : capacity_;
  ssize_t got;
  do {
    got = ::pread(fd_, buffer_.get(), wanted, static_cast<off_t>(start_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw run_error(failed("read", name_, errno));
  jumped_ = false;
  if (got == 0) {
    at_eof_ = ran_short_ = true;
    return false;
  }
  end_ = static_cast<std::size_t>(got);
  return true;
}

std::size_t file_reader::read_at(std::int64_t position, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got =
        ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(position + static_cast<std::int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw run_error(failed("read", name_, errno));
    if (got == 0) {
      ran_short_ = true;
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::size_t file_reader::read_here(std::span<std::uint8_t> into) {
  start_ = position();
  next_ = end_ = 0;
  if (at_eof_) return 0;
  const std::size_t got = read_at(start_, into);
  start_ += static_cast<std::int64_t>(got);
  jumped_ = false;
  if (got < into.size()) at_eof_ = true;
  return got;
}

namespace {

// Where a SIGBUS in look_at() goes back to: a mapped file that shrank.
thread_local sigjmp_buf* bus_return = nullptr;

extern "C" void on_bus_error(int sig) {
  if (bus_return != nullptr) siglongjmp(*bus_return, 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool file_reader::look_at(std::int64_t position, std::size_t length,
                          const std::function<void(const std::uint8_t*)>& look) {
  const auto page = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  const std::int64_t start = position / page * page;
  const std::size_t span = length + static_cast<std::size_t>(position - start);
  void* mapped = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
  if (mapped == MAP_FAILED) return false;
  struct sigaction action {}, old {};
  action.sa_handler = on_bus_error;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &old);
  sigjmp_buf back;
  bool whole = true;
  if (sigsetjmp(back, 1) == 0) {
    bus_return = &back;
    look(static_cast<const std::uint8_t*>(mapped) + (position - start));
  } else {
    whole = false;
  }
  bus_return = nullptr;
  ::sigaction(SIGBUS, &old, nullptr);
  ::munmap(mapped, span);
  return whole;
}

std::int64_t file_reader::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw run_error(failed("examine", name_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

void file_reader::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) throw run_error(failed("close", name_, errno));
}

// Writes the buffers a file_writer hands over, in order, each at its place in
// the file (and, with a `copy`, at the copy's end too), while the writer fills
// the next: two buffers in all, one being filled and one being written (a
// third bought little and cost memory).
class file_writer::background {
 public:
  background(int fd, const std::string& name, int slot, std::int64_t at, std::size_t capacity,
             std::optional<copy_target> copy)
      : fd_(fd),
        name_(name),
        slot_(slot),
        copy_(std::move(copy)),
        copied_(copy_ ? copy_->at : 0),
        next_at_(at),
        written_(at),
        capacity_(capacity) {
    thread_ = std::thread([this] {
      // The signals that end the process are for the main thread: its last
      // words wait for this one.
      sigset_t fatal;
      sigemptyset(&fatal);
      for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&fatal, sig);
      ::pthread_sigmask(SIG_BLOCK, &fatal, nullptr);
      work();
    });
  }
  ~background() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  background(const background&) = delete;
  background& operator=(const background&) = delete;

  // Takes `full` (its first `used` bytes) to write; gives back an empty
  // buffer. Throws run_error if an earlier write failed.
  stream_buffer hand_over(stream_buffer full, std::size_t used) {
    std::unique_lock lock(mutex_);
    if (error_ != 0) throw failure();
    jobs_.push_back({std::move(full), used, next_at_});
    next_at_ += static_cast<std::int64_t>(used);
    changed_.notify_all();
    if (made_ < 1) {
      ++made_;
      lock.unlock();
      return stream_buffer(capacity_);
    }
    changed_.wait(lock, [&] { return !free_.empty() || error_ != 0; });
    if (free_.empty()) throw failure();
    stream_buffer empty = std::move(free_.back());
    free_.pop_back();
    return empty;
  }

  // Waits until every buffer handed over is written; returns the lengths
  // written, or throws run_error if a write failed.
  lengths finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (jobs_.empty() && !busy_) || error_ != 0; });
    if (error_ != 0) throw failure();
    return {written_, copied_};
  }

  // The lengths written so far, whatever happened.
  lengths written() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return jobs_.empty() && !busy_; });
    return {written_, copied_};
  }

  void restart_at(std::int64_t at) {
    const std::lock_guard lock(mutex_);
    next_at_ = written_ = at;
  }

 private:
  struct job {
    stream_buffer buffer;
    std::size_t used;
    std::int64_t at;
  };

  run_error failure() const { return run_error(failed("write", failed_name_, error_)); }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job j = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      const bool write_it = error_ == 0;
      const std::int64_t copy_at = copied_;
      lock.unlock();
      const written_out out =
          write_it ? write_at(fd_, j.buffer.get(), j.used, j.at, slot_, true) : written_out{0, 0};
      const written_out copied = write_it && out.error == 0 && copy_
                                     ? write_at(copy_->fd, j.buffer.get(), j.used, copy_at, copy_->slot, true)
                                     : written_out{0, 0};
      lock.lock();
      if (write_it) written_ = j.at + static_cast<std::int64_t>(out.done);
      copied_ += static_cast<std::int64_t>(copied.done);
      if (out.error != 0 && error_ == 0) {
        error_ = out.error;
        failed_name_ = name_;
      }
      if (copied.error != 0 && error_ == 0) {
        error_ = copied.error;
        failed_name_ = copy_->name;
      }
      free_.push_back(std::move(j.buffer));
      busy_ = false;
      changed_.notify_all();
    }
  }

  const int fd_;
  const std::string name_;
  const int slot_;
  const std::optional<copy_target> copy_;
  std::int64_t copied_;      // the copy's length written so far
  std::string failed_name_;  // the file whose write failed
  std::int64_t next_at_;  // where the next buffer handed over goes
  std::int64_t written_;  // the file's length written so far
  const std::size_t capacity_;
  int made_ = 0;          // buffers made beside the writer's own
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<job> jobs_;
  std::vector<stream_buffer> free_;
  bool busy_ = false;
  bool stop_ = false;
  int error_ = 0;
  std::thread thread_;
};

file_writer::file_writer(const std::string& name, std::string_view failure_text,
                         std::size_t buffer_size, std::span<const file_id> keep)
    : fd_(open_for_writing(name, failure_text, keep)),
      name_(name),
      capacity_(std::max<std::size_t>(buffer_size, 1)),
      buffer_(capacity_),
      slot_(take_slot(fd_)) {}

file_writer::file_writer(file_writer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      capacity_(other.capacity_),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      written_(other.written_),
      expected_(other.expected_),
      slot_(std::exchange(other.slot_, -1)),
      copy_(std::exchange(other.copy_, nullptr)),
      background_(std::move(other.background_)) {}

file_writer::~file_writer() {
  if (fd_ < 0) return;
  // An early end of the run: keep on disk what was written, as far as the
  // disk takes it, and say nothing more; the reason is already on its way.
  try {
    drain();
  } catch (const run_error&) {
  }
  abandon();
}

// The way out after a failure: the thread done with the file first, then the
// file cut to what was written and closed, whatever fails on the way.
void file_writer::abandon() {
  if (background_) {
    take(background_->written());
    background_.reset();
  }
  try {
    cut();
  } catch (const run_error&) {
  }
  ::close(std::exchange(fd_, -1));
}

void file_writer::wait_for_background() {
  if (background_) take(background_->finish());
}

// The lengths a writing thread reached, this file's and its copy's.
void file_writer::take(const lengths& reached) {
  written_ = reached.file;
  if (copy_ != nullptr) copy_->written_ = reached.copy;
}

void file_writer::copy_to(file_writer& other) {
  // What `other` holds goes out first; from here on this file's writing
  // (and its thread, once it has one) writes `other`.
  if (other.background_) {
    other.drain();
    other.wait_for_background();
    other.background_.reset();
  } else {
    other.write_out();
  }
  copy_ = &other;
}

// Takes the file to the length written, and out of the signal handler's table.
void file_writer::cut() {
  const int error = ::ftruncate(fd_, static_cast<off_t>(written_)) != 0 ? errno : 0;
  if (slot_ >= 0) written_files[slot_].fd.store(-1);
  slot_ = -1;
  if (error != 0) throw run_error(failed("write", name_, error));
}

void file_writer::cut_to(std::int64_t length) {
  drain();
  wait_for_background();
  if (background_) background_->restart_at(length);
  written_ = length;
  if (slot_ >= 0) written_files[slot_].length.store(length);
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) throw run_error(failed("write", name_, errno));
}

void file_writer::reserve(std::int64_t length) {
  const std::int64_t from = written_ + static_cast<std::int64_t>(used_);
  expected_ = std::max(expected_, length);
  if (length > from) (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(length - from));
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

void file_writer::drain() {
  if (!background_ && std::max(expected_, written_ + static_cast<std::int64_t>(used_)) >= background_from) {
    std::optional<copy_target> copy;
    if (copy_ != nullptr) copy = copy_target{copy_->fd_, copy_->name_, copy_->slot_, copy_->written_};
    background_ = std::make_unique<background>(fd_, name_, slot_, written_, capacity_, std::move(copy));
  }
  if (background_) {
    if (used_ > 0) buffer_ = background_->hand_over(std::move(buffer_), std::exchange(used_, 0));
    return;
  }
  write_out();
}

// The buffer written here and now, then to the copy, if any.
void file_writer::write_out() {
  const written_out out = write_at(fd_, buffer_.get(), used_, written_, slot_, false);
  written_ += static_cast<std::int64_t>(out.done);
  if (out.error != 0) {
    // Keep what did not go out, so the buffer still reflects the file's tail.
    std::memmove(buffer_.get(), buffer_.get() + out.done, used_ - out.done);
    used_ -= out.done;
    throw run_error(failed("write", name_, out.error));
  }
  const std::size_t n = std::exchange(used_, 0);
  if (copy_ == nullptr) return;
  const written_out copied = write_at(copy_->fd_, buffer_.get(), n, copy_->written_, copy_->slot_, false);
  copy_->written_ += static_cast<std::int64_t>(copied.done);
  if (copied.error != 0) throw run_error(failed("write", copy_->name_, copied.error));
}

void file_writer::close() {
  try {
    drain();
    wait_for_background();
    background_.reset();
    cut();
  } catch (...) {
    abandon();
    throw;
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) throw run_error(failed("close", name_, errno));
}

}  // namespace stm2bmp

namespace stm2bmp {

void rewrite_in_place(const std::string& name, std::string_view failure_text, std::size_t block_size,
                      const std::function<void(std::uint8_t*, std::size_t)>& change) {
  const int fd = open_file(name, O_RDWR | O_NOFOLLOW, failure_text);
  const auto fail = [&](std::string_view operation) {
    const int error = errno;
    ::close(fd);
    throw run_error(failed(operation, name, error));
  };
  const std::size_t size = std::max<std::size_t>(block_size & ~std::size_t{1}, 2);
  const stream_buffer block(size);
  for (off_t at = 0;;) {
    ssize_t got;
    do {
      got = ::pread(fd, block.get(), size, at);
    } while (got < 0 && errno == EINTR);
    if (got < 0) fail("read");
    if (got == 0) break;
    auto n = static_cast<std::size_t>(got);
    if (n % 2 == 1 && n > 1) --n;  // a short read never splits a sample
    change(block.get(), n);
    const written_out out = write_at(fd, block.get(), n, at, -1, false);
    if (out.error != 0) {
      errno = out.error;
      fail("write");
    }
    at += static_cast<off_t>(n);
  }
  if (::close(fd) != 0) throw run_error(failed("close", name, errno));
}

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

bool is_regular_file(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

folder_lock::folder_lock() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

folder_lock::folder_lock(folder_lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

folder_lock::~folder_lock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

bool folder_lock::try_take() {
  if (fd_ < 0) return true;
  int got;
  do {
    got = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (got != 0 && errno == EINTR);
  return got == 0 || errno != EWOULDBLOCK;
}

void folder_lock::take() {
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace stm2bmp
