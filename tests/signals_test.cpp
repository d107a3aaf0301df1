// The program's own threads: the signals that end the process are blocked in
// each from its first instruction, and the thread that made it keeps its mask.
#include "signals.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

namespace {

sigset_t mask_here() {
  sigset_t now;
  sigemptyset(&now);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return now;
}

}  // namespace

TEST(signals, an_own_thread_starts_with_the_fatal_signals_blocked) {
  const sigset_t before = mask_here();
  ASSERT_EQ(sigismember(&before, SIGTERM), 0);
  sigset_t in_thread;
  sigemptyset(&in_thread);
  std::thread t = stm2bmp::signals::own_thread([&] { in_thread = mask_here(); });
  t.join();
  const sigset_t after = mask_here();
  for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(sigismember(&in_thread, sig), 1) << "blocked in the new thread";
    EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << "as it was in the thread that made it";
  }
  EXPECT_EQ(sigismember(&in_thread, SIGBUS), 0) << "a bus error in a mapped look is the thread's own";
}
