// Work shared out among a few threads at once, for the passes that pay for it.
#pragma once

#include <functional>
#include <thread>

namespace stm2bmp {

// How many threads a pass may share its work among: the processors this
// process may run on, at most `most`.
unsigned threads_for(unsigned most);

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
