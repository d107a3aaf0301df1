// The closing thread: made on the first close it is given, and kept for the
// process, which waits at its end for the closes still queued.
#include "io/closing_thread.h"

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "signals.h"

namespace stm2bmp {
namespace {

// A batch that writes faster than the device forgets waits here rather than
// holding a descriptor for every old file.
constexpr std::size_t most_waiting = 8;

class closing_thread {
 public:
  // false if the thread cannot be made or too many closes wait: the caller
  // closes the descriptor itself.
  bool take(int fd) {
    std::unique_lock lock(mutex_);
    if (waiting_.size() >= most_waiting) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = signals::own_thread([this] { work(); });  // the signals that end the process are the main thread's
      } catch (const std::system_error&) {
        return false;
      }
    }
    waiting_.push_back(fd);
    changed_.notify_one();
    return true;
  }

  ~closing_thread() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      const int fd = waiting_.front();
      waiting_.pop_front();
      lock.unlock();
      ::close(fd);  // an old file: a failure here loses nothing of the run's
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> waiting_;
  bool stop_ = false;
  std::thread thread_;
};

closing_thread& the_thread() {
  static closing_thread t;
  return t;
}

}  // namespace

void close_beside(int fd) {
  if (!the_thread().take(fd)) ::close(fd);
}

}  // namespace stm2bmp
