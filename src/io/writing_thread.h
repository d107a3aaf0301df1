// Threads that write a writer's full buffers while its pass fills the next, so
// the kernel's copying runs beside the computing.
//
// The threads form a pool made once for the process: a writer borrows one for
// as long as it writes a large file and gives it back when it is done, so a
// batch of any length uses the threads (and their buffers) of a single run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io/stream_buffer.h"
#include "io/written_files.h"

namespace stm2bmp {

class writing_thread {
 public:
  writing_thread();
  ~writing_thread();  // waits for the buffers handed over, then ends the thread
  writing_thread(const writing_thread&) = delete;
  writing_thread& operator=(const writing_thread&) = delete;

  // At most this many files get each buffer.
  static constexpr std::size_t most_files = 2;
  // The files the next buffers go to, each at its end, in this order. Set
  // while nothing is under way; the files must outlive the writing.
  void write_to(output_file& first, output_file* second = nullptr);

  // Takes `full` (its first `used` bytes) to write and gives back an empty
  // buffer of the same size: the thread holds two buffers in all, one being
  // filled and one being written (a third bought little and cost memory).
  // Throws run_error if an earlier write failed.
  stream_buffer hand_over(stream_buffer full, std::size_t used);

  // Waits until every buffer handed over is written; throws run_error,
  // naming the file, if a write failed. settle() waits and throws nothing.
  void finish();
  void settle();

  // The size of the buffer it holds, 0 if none: a writer borrows a thread
  // whose buffers fit its own.
  std::size_t buffer_size();

 private:
  struct job {
    stream_buffer buffer;
    std::size_t used;
  };

  void work();
  void wait_idle(std::unique_lock<std::mutex>& lock);

  // Who may touch what: `files_` is set by the writer only while the thread
  // is idle; everything else only with `mutex_` held. There are never more
  // than two buffers for a writer and its thread, so the queue is two long
  // and the thread allocates nothing as it writes.
  std::mutex mutex_;
  std::condition_variable changed_;
  output_file* files_[most_files] = {};
  std::optional<job> jobs_[2];          // jobs_[0] first
  std::optional<stream_buffer> spare_;  // the empty one, when not with the writer
  bool busy_ = false;                   // the thread is writing a job
  bool stop_ = false;
  int error_ = 0;                       // the first failed write's errno ...
  std::string failed_name_;             // ... and its file
  std::thread thread_;
};

// A thread of the pool, given back when dropped.
struct give_back {
  void operator()(writing_thread* t) const;
};
using lent_thread = std::unique_ptr<writing_thread, give_back>;

// An idle thread of the pool, one whose buffers are `buffer_size` long if
// there is one; or a new thread if all are lent.
lent_thread borrow_writing_thread(std::size_t buffer_size);

}  // namespace stm2bmp
