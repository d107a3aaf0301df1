// Jobs run side by side on a few threads and finished in their order.
#pragma once

#include <cstddef>
#include <functional>

namespace stm2bmp {

// Runs run(0, w), ..., run(count - 1, w) on up to `workers` threads, this
// one among them (w = 0, the others 1 and up: which thread runs the job),
// each taking the next job not yet taken; and finish(i), one at
// a time, as soon as run(i) and every job before it have run, so that the
// jobs' results come out in their order whatever order they end in. The
// other threads leave the signals that end the process to this one; where
// fewer threads can be had, fewer run the jobs (this one alone, if need
// be). Returns when every job is finished; then rethrows the first
// exception a job or a finish threw.
void run_side_by_side(std::size_t count, unsigned workers, const std::function<void(std::size_t, unsigned)>& run,
                      const std::function<void(std::size_t)>& finish);

}  // namespace stm2bmp
