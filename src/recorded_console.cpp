// The console of a conversion beside others: kept, then said in its turn.
#include "recorded_console.h"

namespace stm2bmp {

recorded_console::recorded_console(shared_console& shared, std::size_t job)
    : console(-1, -1, -1), shared_(shared), job_(job) {
  const std::lock_guard lock(shared_.mutex_);
  shared_.running_[job_] = this;
}

recorded_console::~recorded_console() {
  const std::lock_guard lock(shared_.mutex_);
  shared_.running_.erase(job_);
}

void recorded_console::show_progress(std::string_view line) {
  const std::lock_guard lock(shared_.mutex_);
  progress_ = line;
  if (shared_.front_ != job_) return;
  shared_.con_.show_progress(line);
  shown_ = true;
}

void recorded_console::clear_progress() {
  const std::lock_guard lock(shared_.mutex_);
  progress_.clear();
  if (!shown_) return;
  shared_.con_.clear_progress();
  shown_ = false;
}

void recorded_console::say() {
  const std::lock_guard lock(shared_.mutex_);
  // The same calls in the same order: the console starts each report on a
  // fresh line just as it would have then.
  for (const said& s : kept_) {
    if (s.report) {
      shared_.con_.report(s.text);
    } else {
      shared_.con_.print(s.text);
    }
  }
  kept_.clear();
  shared_.front_ = job_ + 1;
  const auto next = shared_.running_.find(shared_.front_);
  if (next == shared_.running_.end() || next->second->progress_.empty()) return;
  shared_.con_.show_progress(next->second->progress_);
  next->second->shown_ = true;
}

}  // namespace stm2bmp
