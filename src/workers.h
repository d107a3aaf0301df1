// Work shared out among a few threads at once, for the passes that pay for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace stm2bmp {

// How many threads a pass may share its work among: its share of the
// processors this process may run on, at least 1 and at most `most`.
unsigned threads_for(unsigned most);

// While one lives, `conversions` conversions run side by side, and each
// pass's share of the processors is theirs over that many, so that a batch
// on every core takes about as many threads as there are processors, not
// that many times a pass's own.
class processors_shared {
 public:
  explicit processors_shared(unsigned conversions);
  ~processors_shared();
  processors_shared(const processors_shared&) = delete;
  processors_shared& operator=(const processors_shared&) = delete;

 private:
  unsigned before_;
};

// A thread of the program's own running `job`: it leaves the signals that
// end the process to the main thread. Throws std::system_error where no
// thread can be had (too many processes, too little memory): the callers
// then do the work themselves.
std::thread worker_thread(std::function<void()> job);

// Runs job(0), ..., job(count - 1) at once: job(0) on this thread, the others
// on threads of their own, which leave the signals that end the process to
// the main thread (or here, after job(0), where no thread can be had).
// Returns when all are done; rethrows the first exception one of them threw.
void run_together(unsigned count, const std::function<void(unsigned)>& job);

// A count of rows that one thread moves on and others wait for: a waiter spins for
// about the time a row takes before it sleeps, and the mover wakes sleepers
// only (no call into the system while none sleeps). The spin is short: where
// the process has fewer processors free than threads (a busy machine), a
// spinning waiter takes the time of the thread it waits for. The sleep is a
// condition variable's: std::atomic's own wait could miss its wake-up where
// the library has no futex to build it on (the MinGW build under wine hung).
class row_count {
 public:
  std::int32_t load() const { return value_.load(std::memory_order_acquire); }
  void store(std::int32_t v);
  // The value once `ready(value)`.
  template <typename Ready>
  std::int32_t await(Ready&& ready) {
    const auto until = std::chrono::steady_clock::now() + spin_for;
    for (;;) {
      for (int spin = 0; spin < 16; ++spin) {
        const std::int32_t v = load();
        if (ready(v)) return v;
        pause();
      }
      if (std::chrono::steady_clock::now() >= until) break;
    }
    std::unique_lock lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    std::int32_t v = value_.load(std::memory_order_seq_cst);
    while (!ready(v)) {
      woken_.wait(lock);
      v = value_.load(std::memory_order_seq_cst);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    return v;
  }

 private:
  static constexpr std::chrono::microseconds spin_for{10};

  // A moment's pause of a spinning waiter.
  static void pause();
  std::atomic<std::int32_t> value_{0};
  std::atomic<std::int32_t> sleepers_{0};
  std::mutex mutex_;
  std::condition_variable woken_;
};

}  // namespace stm2bmp
