// Work shared out among a few threads at once, for the passes that pay for it.
#pragma once

#include <functional>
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

}  // namespace stm2bmp
