// The reader: the end-of-file rule, seeks, reads past the buffer, the
// mapped look.
#include "io/file_reader.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>

#include "io/errors.h"
#include "support.h"

using stm2bmp::file_reader;
using stm2bmp::run_error;

// The end-of-file indication shows in what a read finds once the file grows:
// with it on, nothing until a seek.
TEST(file_reader, read_past_end_keeps_byte_and_sets_eof_until_seek) {
  test::scratch_dir dir;
  test::write_file(dir / "f", {10, 13, 26});
  file_reader in(dir / "f", "open failed");
  std::uint8_t b = 0;
  for (const std::uint8_t want : {10, 13, 26}) {
    ASSERT_TRUE(in.get(b));
    EXPECT_EQ(b, want);
  }
  test::write_file(dir / "f", {10, 13, 26, 99});
  ASSERT_TRUE(in.get(b)) << "taking the last byte must not set end of file";
  EXPECT_EQ(b, 99);
  EXPECT_FALSE(in.get(b));
  EXPECT_EQ(b, 99) << "a read that finds no byte leaves its destination alone";
  test::write_file(dir / "f", {10, 13, 26, 99, 42});
  EXPECT_FALSE(in.get(b)) << "end of file stays on until a seek";
  in.seek(4);
  ASSERT_TRUE(in.get(b));
  EXPECT_EQ(b, 42);
  in.seek(0);
  ASSERT_TRUE(in.get(b));
  EXPECT_EQ(b, 10);
}

TEST(file_reader, seek_beyond_end_succeeds_and_reads_nothing) {
  test::scratch_dir dir;
  test::write_file(dir / "f", {1, 2});
  file_reader in(dir / "f", "open failed");
  in.seek(std::int64_t{3} << 32);  // past 2^31: positions are 64-bit
  EXPECT_EQ(in.position(), std::int64_t{3} << 32);
  std::uint8_t b = 99;
  EXPECT_FALSE(in.get(b));
  EXPECT_EQ(b, 99);
  in.seek(1);
  ASSERT_TRUE(in.get(b));
  EXPECT_EQ(b, 2);
}

// Random absolute and relative seeks against the bytes in memory, with buffers
// from one byte up, so every refill and buffer boundary is crossed.
TEST(file_reader, seeks_and_reads_match_the_file_for_every_buffer_size) {
  test::scratch_dir dir;
  const test::bytes content = test::counting_bytes(20000);
  test::write_file(dir / "f", content);
  for (const std::size_t buffer : {1u, 2u, 3u, 7u, 64u, 4096u, 65536u}) {
    SCOPED_TRACE(buffer);
    file_reader in(dir / "f", "open failed", buffer);
    std::mt19937 rng(static_cast<unsigned>(buffer));
    std::int64_t pos = 0;
    std::uint8_t b = 0;
    for (int step = 0; step < 3000; ++step) {
      switch (rng() % 3) {
        case 0:
          pos = static_cast<std::int64_t>(rng() % 20100);
          in.seek(pos);
          break;
        case 1: {
          const auto delta = static_cast<std::int64_t>(rng() % 200) - 100;
          if (pos + delta < 0) break;
          in.skip(delta);
          pos += delta;
          break;
        }
        default:
          for (int k = static_cast<int>(rng() % 50); k > 0; --k) {
            const bool got = in.get(b);
            ASSERT_EQ(got, pos < 20000) << "at " << pos;
            if (got) {
              ASSERT_EQ(b, content[static_cast<std::size_t>(pos)]) << "at " << pos;
              ++pos;
            }
          }
      }
      ASSERT_EQ(in.position(), pos);
    }
  }
}

TEST(file_reader, read_errors_are_reported) {
  // Byte 0 of a process's memory is never mapped: the read fails with EIO.
  file_reader mem("/proc/self/mem", "open failed");
  std::uint8_t b = 0;
  EXPECT_THROW(mem.get(b), run_error);
}

// A look at mapped bytes sees the file's bytes; one that reaches past the end
// of the file (as when another process cuts it short) ends early and says so
// instead of ending the program.
TEST(file_reader, look_at_mapped_bytes_survives_a_short_file) {
  test::scratch_dir dir;
  const test::bytes content = test::counting_bytes(10000);
  test::write_file(dir / "f", content);
  file_reader in(dir / "f", "open failed");
  std::uint64_t sum = 0;
  EXPECT_TRUE(in.look_at(5000, 5000, [&](const std::uint8_t* at) {
    for (std::size_t i = 0; i < 5000; ++i) sum += at[i];
  }));
  std::uint64_t want = 0;
  for (std::size_t i = 5000; i < 10000; ++i) want += content[i];
  EXPECT_EQ(sum, want);
  // Pages wholly past the end cannot be read: SIGBUS, caught.
  volatile std::size_t touched = 0;
  EXPECT_FALSE(in.look_at(0, 1 << 20, [&](const std::uint8_t* at) {
    for (std::size_t i = 0; i < (1 << 20); i += 4096) touched = touched + at[i];
  }));
  // And the reader goes on as before.
  std::uint8_t b = 0;
  in.seek(3);
  ASSERT_TRUE(in.get(b));
  EXPECT_EQ(b, content[3]);
}

#ifndef _WIN32
// A reader told to close on the closing thread returns from close() and its
// descriptor ends closed: the read end of a pipe then finds the end. Closed
// plainly, a reader's close is the descriptor's last at once. (The Windows
// reader closes at once either way.)
TEST(file_reader, a_close_on_the_closing_thread_ends_closed) {
  for (const bool on_thread : {true, false}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    file_reader writing_end(stm2bmp::descriptor{ends[1]}, "the pipe");
    if (on_thread) writing_end.close_on_thread();
    writing_end.close();
    writing_end.close();  // once closed, closing again does nothing
    char byte;
    EXPECT_EQ(::read(ends[0], &byte, 1), 0);
    ::close(ends[0]);
  }
}
#endif

// A reader of bytes in memory reads what a reader of a file of the same
// bytes reads, whatever is asked in whatever order: bytes, seeks, reads past
// the buffer and past the end, the end-of-file indication, looks.
TEST(file_reader, of_memory_reads_as_one_of_the_same_file) {
  test::scratch_dir dir;
  const test::bytes content = test::counting_bytes(20000);
  test::write_file(dir / "f", content);
  for (const std::size_t buffer : {1u, 7u, 4096u, 65536u}) {
    SCOPED_TRACE(buffer);
    file_reader on_disk(dir / "f", "open failed", buffer);
    file_reader in_memory(std::span<const std::uint8_t>(content), "memory", buffer);
    EXPECT_EQ(in_memory.size(), on_disk.size());
    std::mt19937 rng(static_cast<unsigned>(buffer));
    for (int step = 0; step < 3000; ++step) {
      const auto at = static_cast<std::int64_t>(rng() % 20100);
      const std::size_t n = rng() % 300;
      switch (rng() % 5) {
        case 0:
          on_disk.seek(at);
          in_memory.seek(at);
          break;
        case 1: {
          test::bytes a(n, 1), b(n, 2);
          const std::size_t got = on_disk.read_at(at, a);
          ASSERT_EQ(in_memory.read_at(at, b), got) << "at " << at;
          ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(got), b.begin()));
          break;
        }
        case 2: {
          test::bytes a(n, 1), b(n, 2);
          if (!on_disk.window().empty() || !in_memory.window().empty()) break;
          const std::size_t got = on_disk.read_here(a);
          ASSERT_EQ(in_memory.read_here(b), got);
          ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(got), b.begin()));
          break;
        }
        case 3: {
          std::uint8_t a = 0, b = 0;
          for (int k = static_cast<int>(rng() % 50); k > 0; --k) {
            const bool got = on_disk.get(a);
            ASSERT_EQ(in_memory.get(b), got);
            ASSERT_EQ(b, a);
          }
          break;
        }
        default: {
          std::uint8_t first = 0;
          const bool whole = in_memory.look_at(at, n, [&](const std::uint8_t* p) { first = n > 0 ? p[0] : 0; });
          ASSERT_EQ(whole, at + static_cast<std::int64_t>(n) <= 20000) << "at " << at << ", " << n;
          if (whole && n > 0) {
            ASSERT_EQ(first, content[static_cast<std::size_t>(at)]);
          }
        }
      }
      ASSERT_EQ(in_memory.position(), on_disk.position());
      ASSERT_EQ(in_memory.ran_short(), on_disk.ran_short());
    }
  }
}

// No bytes at all read as an empty file, whatever their pointer.
TEST(file_reader, of_no_bytes_in_memory_is_an_empty_file) {
  file_reader empty(std::span<const std::uint8_t>{}, "nothing");
  EXPECT_EQ(empty.size(), 0);
  std::uint8_t b = 7;
  EXPECT_FALSE(empty.get(b));
  EXPECT_EQ(b, 7);
  EXPECT_TRUE(empty.ran_short());
  std::uint8_t some[4] = {};
  EXPECT_EQ(empty.read_at(0, some), 0u);
}
