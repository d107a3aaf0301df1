// Work shared out among a few threads at once, for the passes that pay for it.
#pragma once

#include <functional>

namespace stm2bmp {

// How many threads a pass may share its work among: the processor's cores,
// at most `most`.
unsigned threads_for(unsigned most);

// Runs job(0), ..., job(count - 1) at once: job(0) on this thread, the others
// on threads of their own, which leave the signals that end the process to
// the main thread (or here, after job(0), where no thread can be had).
// Returns when all are done; rethrows the first exception one of them threw.
void run_together(unsigned count, const std::function<void(unsigned)>& job);

}  // namespace stm2bmp
