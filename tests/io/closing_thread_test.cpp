// The closing thread: every descriptor it is given ends closed, those it
// queues and those it leaves to the caller alike.
#include "io/closing_thread.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

TEST(closing_thread, every_descriptor_given_is_closed) {
  // More than the thread queues at once: the rest are closed at the call.
  std::vector<int> read_ends;
  for (int i = 0; i < 40; ++i) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    read_ends.push_back(ends[0]);
    stm2bmp::close_beside(ends[1]);
  }
  // A read waits for the write end's close, and then finds the end.
  for (const int fd : read_ends) {
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
  }
}
