// The thread helpers: the work shared out, and the row counter that one
// thread moves on while others wait for it.
#include "workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

using stm2bmp::row_count;

// Every job runs once, whatever thread it lands on.
TEST(workers, run_together_runs_every_job_once) {
  std::vector<std::atomic<int>> runs(5);
  stm2bmp::run_together(5, [&](unsigned w) { ++runs[w]; });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
}

// A waiter sees the count once it is ready, whether it was moved on before
// the wait, while the waiter spun, or once it slept; a count moved far
// ahead wakes every waiter.
TEST(workers, a_row_count_wakes_its_waiters_at_the_value_they_wait_for) {
  row_count count;
  EXPECT_EQ(count.load(), 0);
  count.store(3);
  EXPECT_EQ(count.await([](std::int32_t v) { return v >= 3; }), 3);  // ready at once
  std::vector<std::int32_t> seen(4, -1);
  std::vector<std::thread> waiters;
  for (std::size_t k = 0; k < seen.size(); ++k)
    waiters.emplace_back([&, k] { seen[k] = count.await([k](std::int32_t v) { return v >= 100 + static_cast<std::int32_t>(k); }); });
  for (std::int32_t v = 4; v <= 103; ++v) {
    count.store(v);
    if (v % 25 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let some fall asleep
  }
  for (std::thread& t : waiters) t.join();
  for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_GE(seen[k], 100 + static_cast<std::int32_t>(k));
}
