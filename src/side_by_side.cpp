// The jobs of a batch on a few threads, finished in their order.
#include "side_by_side.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "workers.h"

namespace stm2bmp {
namespace {

class side_by_side {
 public:
  side_by_side(std::size_t count, const std::function<void(std::size_t, unsigned)>& run,
               const std::function<void(std::size_t)>& finish)
      : run_(run), finish_(finish), done_(count, false) {}

  // Takes jobs until none is left, as thread `w`.
  void work(unsigned w) {
    for (std::size_t i; (i = next_.fetch_add(1)) < done_.size();) {
      guarded([&] { run_(i, w); });
      ran(i);
    }
  }

  void rethrow() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  template <typename F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }

  // Job i has run: the jobs that can be finished now are, in order, by one
  // thread at a time; a thread finishing meets the jobs that others mark done
  // meanwhile, so none waits to be finished.
  void ran(std::size_t i) {
    std::unique_lock lock(mutex_);
    done_[i] = true;
    if (finishing_) return;
    finishing_ = true;
    while (finished_ < done_.size() && done_[finished_]) {
      const std::size_t f = finished_;
      lock.unlock();
      guarded([&] { finish_(f); });
      lock.lock();
      ++finished_;
    }
    finishing_ = false;
  }

  const std::function<void(std::size_t, unsigned)>& run_;
  const std::function<void(std::size_t)>& finish_;
  std::atomic<std::size_t> next_{0};  // the next job to take
  std::mutex mutex_;                  // guards what follows
  std::vector<bool> done_;
  std::size_t finished_ = 0;  // the jobs before this one are finished
  bool finishing_ = false;    // a thread is finishing jobs
  std::exception_ptr failure_;
};

}  // namespace

void run_side_by_side(std::size_t count, unsigned workers, const std::function<void(std::size_t, unsigned)>& run,
                      const std::function<void(std::size_t)>& finish) {
  side_by_side jobs(count, run, finish);
  std::vector<std::thread> threads;
  try {
    for (unsigned w = 1; w < workers; ++w) threads.push_back(worker_thread([&jobs, w] { jobs.work(w); }));
  } catch (const std::system_error&) {
    // Fewer threads to be had: those started, and this one, take every job.
  }
  jobs.work(0);
  for (std::thread& t : threads) t.join();
  jobs.rethrow();
}

}  // namespace stm2bmp
