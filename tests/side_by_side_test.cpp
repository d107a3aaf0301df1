// Jobs side by side: every job runs once, and each is finished in the jobs'
// order, after it and every job before it ran, one finish at a time.
#include "side_by_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

TEST(side_by_side, jobs_finish_in_their_order_whatever_order_they_end_in) {
  for (const unsigned workers : {1u, 2u, 4u, 16u}) {
    SCOPED_TRACE(workers);
    constexpr std::size_t count = 200;
    std::vector<std::atomic<int>> ran(count);
    std::vector<std::size_t> finished;
    std::atomic<int> finishing{0};
    bool overlapped = false, early = false;
    stm2bmp::run_side_by_side(
        count, workers,
        [&](std::size_t i, unsigned w) {
          EXPECT_LT(w, workers);
          // The earlier jobs take longer, so the later ones end first.
          if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (count - i) / count));
          ++ran[i];
        },
        [&](std::size_t i) {
          if (finishing.fetch_add(1) != 0) overlapped = true;
          for (std::size_t j = 0; j <= i; ++j) early = early || ran[j].load() != 1;
          finished.push_back(i);
          finishing.fetch_sub(1);
        });
    for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
    ASSERT_EQ(finished.size(), count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(finished[i], i);
    EXPECT_FALSE(overlapped) << "two finishes at once";
    EXPECT_FALSE(early) << "a job finished before an earlier one ran";
  }
}

// A job that throws does not stop the others: every job runs and is
// finished, and the first exception comes out at the end.
TEST(side_by_side, a_job_that_throws_stops_no_other) {
  std::atomic<int> ran{0}, finished{0};
  EXPECT_THROW(stm2bmp::run_side_by_side(
                   50, 4,
                   [&](std::size_t i, unsigned) {
                     ++ran;
                     if (i == 10) throw std::runtime_error("job 10");
                   },
                   [&](std::size_t) { ++finished; }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(finished.load(), 50);
}
