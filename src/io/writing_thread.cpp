// The writing threads and their pool.
#include "io/writing_thread.h"

#include <utility>

#include "io/errors.h"
#include "signals.h"

namespace stm2bmp {

writing_thread::writing_thread() {
  // The signals that end the process are for the main thread: its last
  // words wait for this one's write under way.
  thread_ = signals::own_thread([this] { work(); });
}

writing_thread::~writing_thread() {
  {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void writing_thread::write_to(output_file& first, output_file* second) {
  std::unique_lock lock(mutex_);
  // The worker reads files_ without the lock, so the pointers change only while nothing is queued
  // or being written.
  wait_idle(lock);
  files_[0] = &first;
  files_[1] = second;
  error_ = 0;
  failed_name_.clear();
}

std::size_t writing_thread::buffer_size() {
  const std::lock_guard lock(mutex_);
  return spare_ ? spare_->size() : 0;
}

stream_buffer writing_thread::hand_over(stream_buffer full, std::size_t used) {
  std::unique_lock lock(mutex_);
  if (error_ != 0) throw io_failure("write", failed_name_, error_);
  const std::size_t size = full.size();
  (jobs_[0] ? jobs_[1] : jobs_[0]).emplace(job{std::move(full), used});
  changed_.notify_all();
  if (spare_ && spare_->size() != size) spare_.reset();  // left by a writer of another size
  // The first buffer's partner is made here; after that, the partner is the
  // buffer written last.
  const bool holds_two = jobs_[1].has_value() || (busy_ && jobs_[0].has_value());
  // With A being written and B just queued, two buffers are in use and the caller waits for A.
  // With A alone queued, a second buffer is made.
  if (!spare_ && !holds_two) {
    lock.unlock();
    return stream_buffer(size);
  }
  changed_.wait(lock, [&] { return spare_.has_value() || error_ != 0; });
  if (error_ != 0) throw io_failure("write", failed_name_, error_);
  return std::exchange(spare_, std::nullopt).value();
}

void writing_thread::wait_idle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return !jobs_[0] && !busy_; });
}

void writing_thread::finish() {
  std::unique_lock lock(mutex_);
  wait_idle(lock);
  if (error_ != 0) throw io_failure("write", failed_name_, error_);
}

void writing_thread::settle() {
  std::unique_lock lock(mutex_);
  wait_idle(lock);
}

void writing_thread::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || jobs_[0].has_value(); });
    if (!jobs_[0]) return;
    job j = std::move(*jobs_[0]);
    jobs_[0] = std::move(jobs_[1]);
    // A moved-from optional still has a value, so without this the slot would go on looking
    // queued.
    jobs_[1].reset();
    busy_ = true;
    // After an error the queued buffers are still taken but not written, so waiting callers wake
    // and nothing lands behind the failed write.
    const bool write_it = error_ == 0;
    lock.unlock();
    int error = 0;
    output_file* failed = nullptr;
    for (output_file* f : files_) {
      if (f == nullptr || !write_it || error != 0) continue;
      error = f->append(j.buffer.get(), j.used, true);
      if (error != 0) failed = f;
    }
    lock.lock();
    if (error != 0 && error_ == 0) {
      error_ = error;
      failed_name_ = failed->name();
    }
    spare_ = std::move(j.buffer);
    busy_ = false;
    changed_.notify_all();
  }
}

namespace {

// The pool: the threads not lent out. A global, as the pool is the process's.
struct pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<writing_thread>> idle;
};

pool& the_pool() {
  static pool p;
  return p;
}

}  // namespace

void give_back::operator()(writing_thread* t) const {
  std::unique_ptr<writing_thread> owned(t);
  // Waits before the pool's lock is taken, so a slow write holds up no other borrower. Unlike
  // finish(), it does not throw the write's error, as a deleter must not.
  owned->settle();
  pool& p = the_pool();
  const std::lock_guard lock(p.mutex);
  p.idle.push_back(std::move(owned));
}

lent_thread borrow_writing_thread(std::size_t buffer_size) {
  pool& p = the_pool();
  {
    const std::lock_guard lock(p.mutex);
    if (!p.idle.empty()) {
      // Starts from the thread given back last, but prefers one whose spare buffer has the wanted
      // size, which hand_over can then reuse.
      auto fits = p.idle.end() - 1;
      for (auto it = p.idle.begin(); it != p.idle.end(); ++it)
        if ((*it)->buffer_size() == buffer_size) fits = it;
      lent_thread t(fits->release());
      p.idle.erase(fits);
      return t;
    }
  }
  return lent_thread(new writing_thread());
}

}  // namespace stm2bmp
