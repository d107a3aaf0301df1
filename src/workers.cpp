// The threads of a shared pass.
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include "io/cpus.h"
#include "signals.h"

namespace stm2bmp {

namespace {

// The conversions running side by side now; any thread may ask.
std::atomic<unsigned> side_by_side{1};

}  // namespace

unsigned threads_for(unsigned most) {
  return std::clamp(usable_cpus() / std::max(side_by_side.load(), 1u), 1u, std::max(most, 1u));
}

processors_shared::processors_shared(unsigned conversions) : before_(side_by_side.exchange(conversions)) {}

processors_shared::~processors_shared() { side_by_side.store(before_); }

std::thread worker_thread(std::function<void()> job) { return signals::own_thread(std::move(job)); }

void run_together(unsigned count, const std::function<void(unsigned)>& job) {
  std::mutex mutex;
  std::exception_ptr failure;
  const auto guarded = [&](unsigned w) {
    try {
      job(w);
    } catch (...) {
      // An exception that left a thread's function would end the program, so it is kept here; the
      // lock lets only the first be stored.
      const std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(count > 0 ? count - 1 : 0);
  unsigned started = 1;
  try {
    for (; started < count; ++started)
      threads.push_back(worker_thread([&guarded, w = started] { guarded(w); }));
  } catch (const std::system_error&) {
    // No thread to be had: the jobs left run here, after the first.
  }
  if (count > 0) guarded(0);
  // `started` counts job 0 and the threads really made: with count 4 and the second thread refused
  // it is 2, so jobs 2 and 3 run here.
  for (unsigned w = started; w < count; ++w) guarded(w);
  // Joined before the rethrow, as the threads use `guarded`, `mutex` and `failure` on this stack.
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

void row_count::store(std::int32_t v) {
  value_.store(v, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    // A sleeper that saw the old value holds the lock until it waits.
    { const std::lock_guard lock(mutex_); }
    woken_.notify_all();
  }
}

void row_count::pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace stm2bmp
