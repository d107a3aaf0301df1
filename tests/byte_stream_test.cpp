#include "byte_stream.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>

#include "support.h"

using stm2bmp::file_reader;
using stm2bmp::file_writer;
using stm2bmp::open_failure;
using stm2bmp::run_error;

namespace {

test::bytes counting_bytes(std::size_t n) {
  test::bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

}  // namespace

TEST(byte_stream, read_past_end_keeps_byte_and_sets_eof_until_seek) {
  test::scratch_dir dir;
  test::write_file(dir / "f", {10, 13, 26});
  file_reader in(dir / "f", "open failed");
  std::uint8_t b = 0;
  for (const std::uint8_t want : {10, 13, 26}) {
    ASSERT_TRUE(in.get(b));
    EXPECT_EQ(b, want);
  }
  EXPECT_FALSE(in.eof()) << "taking the last byte must not set end of file";
  EXPECT_FALSE(in.get(b));
  EXPECT_EQ(b, 26) << "a read that finds no byte leaves its destination alone";
  EXPECT_TRUE(in.eof());
  in.seek(0);
  EXPECT_FALSE(in.eof());
  ASSERT_TRUE(in.get(b));
  EXPECT_EQ(b, 10);
}

TEST(byte_stream, seek_beyond_end_succeeds_and_reads_nothing) {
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
TEST(byte_stream, seeks_and_reads_match_the_file_for_every_buffer_size) {
  test::scratch_dir dir;
  const test::bytes content = counting_bytes(20000);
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

TEST(byte_stream, writer_round_trips_truncates_and_flushes_when_dropped) {
  test::scratch_dir dir;
  test::write_file(dir / "out", test::bytes(100, 0xEE));  // an older, longer file
  const test::bytes content = counting_bytes(1000);
  {
    file_writer out(dir / "out", "open failed", 3);
    out.write(content.data(), 10);
    for (std::size_t i = 10; i < content.size(); ++i) out.put(content[i]);
    // no close(): an early end of the run must still leave the bytes on disk
  }
  EXPECT_EQ(test::read_file(dir / "out"), content);
}

TEST(byte_stream, failed_opens_throw_the_given_text) {
  test::scratch_dir dir;
  ::mkdir((dir / "folder").c_str(), 0755);
  const auto open_text = [](auto open) -> std::string {
    try {
      open();
    } catch (const open_failure& e) {
      return e.what();
    }
    return "opened";
  };
  EXPECT_EQ(open_text([&] { file_reader r(dir / "missing", "no such"); }), "no such");
  EXPECT_EQ(open_text([&] { file_reader r(dir / "folder", "a folder"); }), "a folder");
  EXPECT_EQ(open_text([&] { file_writer w(dir / "folder", "a folder"); }), "a folder");
  EXPECT_EQ(open_text([&] { file_writer w(dir / "no/such/dir", "no dir"); }), "no dir");
  EXPECT_FALSE(test::exists(dir / "missing"));
}

TEST(byte_stream, write_and_read_errors_are_reported_with_the_file_name) {
  test::scratch_dir dir;
  {
    // A file size limit of 10 bytes: the eleventh fails as a full disk would.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const rlimit small{10, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    file_writer full(dir / "full", "open failed");
    for (int i = 0; i < 11; ++i) full.put(1);
    try {
      full.close();
      ADD_FAILURE() << "a write past the limit must fail";
    } catch (const run_error& e) {
      EXPECT_EQ(e.what(), "Cannot write " + (dir / "full") + ": File too large");
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
  }
  // Byte 0 of a process's memory is never mapped: the read fails with EIO.
  file_reader mem("/proc/self/mem", "open failed");
  std::uint8_t b = 0;
  EXPECT_THROW(mem.get(b), run_error);
}

// A look at mapped bytes sees the file's bytes; one that reaches past the end
// of the file (as when another process cuts it short) ends early and says so
// instead of ending the program.
TEST(byte_stream, look_at_mapped_bytes_survives_a_short_file) {
  test::scratch_dir dir;
  const test::bytes content = counting_bytes(10000);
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

// Files large enough for a writing thread: every byte arrives, in order, and
// a full disk in the middle is reported with the name, at close at the latest.
TEST(byte_stream, a_writing_thread_keeps_order_and_reports_failures) {
  test::scratch_dir dir;
  const std::size_t size = 3 * static_cast<std::size_t>(file_writer::background_from) + 12345;
  const test::bytes content = counting_bytes(size);
  {
    file_writer out(dir / "big", "open failed", 4097);  // an odd buffer size
    for (std::size_t at = 0; at < size; at += 1000) out.write(content.data() + at, std::min<std::size_t>(1000, size - at));
    out.close();
  }
  EXPECT_TRUE(test::read_file(dir / "big") == content);

  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  const auto limit = static_cast<rlim_t>(file_writer::background_from + 5000);
  const rlimit small{limit, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  try {
    file_writer out(dir / "full", "open failed");
    out.write(content.data(), size);
    out.close();
    ADD_FAILURE() << "a write past the limit must fail";
  } catch (const run_error& e) {
    EXPECT_EQ(e.what(), "Cannot write " + (dir / "full") + ": File too large");
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  const test::bytes left = test::read_file(dir / "full");
  EXPECT_LE(left.size(), limit);
  EXPECT_TRUE(std::equal(left.begin(), left.end(), content.begin())) << "what was written stays, in order";
}

// Room reserved for a file changes nothing on disk: the bytes written are the
// file, the blocks never written are given back when it is cut, on close and
// on an early end alike; and a reservation past the file size limit neither
// raises SIGXFSZ nor fails anything.
TEST(byte_stream, reserved_room_leaves_only_what_was_written) {
  test::scratch_dir dir;
  const std::int64_t room = 4 * file_writer::background_from;
  const test::bytes content = counting_bytes(100000);
  const auto blocks_of = [](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(name.c_str(), &st), 0);
    return static_cast<std::int64_t>(st.st_blocks) * 512;
  };
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "ended early");
    {
      file_writer out(dir / "f", "open failed");
      out.reserve(room);
      out.write(content.data(), content.size());
      if (closed) out.close();
    }
    EXPECT_TRUE(test::read_file(dir / "f") == content);
    EXPECT_LT(blocks_of(dir / "f"), room / 4) << "the reserved blocks are given back";
  }

  // Told the full length, the file gets its writing thread from the start;
  // every byte still arrives in order.
  const test::bytes big = counting_bytes(static_cast<std::size_t>(file_writer::background_from) + 777);
  {
    file_writer out(dir / "big", "open failed", 5000);
    out.reserve(static_cast<std::int64_t>(big.size()));
    for (std::size_t at = 0; at < big.size(); at += 999) out.write(big.data() + at, std::min<std::size_t>(999, big.size() - at));
    out.close();
  }
  EXPECT_TRUE(test::read_file(dir / "big") == big);

  const auto old_action = ::signal(SIGXFSZ, SIG_DFL);  // raised, it would end this test
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  const rlimit small{static_cast<rlim_t>(content.size()), old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  {
    file_writer out(dir / "limited", "open failed");
    out.reserve(room);
    out.write(content.data(), content.size());
    out.close();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_action);
  EXPECT_TRUE(test::read_file(dir / "limited") == content);
}

// A file copied to another as it is written: the other keeps what it held
// and gets every byte after it, whether the bytes go out here and now, by a
// thread from the start, or by one that starts once the file has grown; a
// failed write names the file it failed on, and both keep what was written.
TEST(byte_stream, a_copy_gets_every_byte_after_what_it_held) {
  test::scratch_dir dir;
  const test::bytes head = {'H', 'E', 'A', 'D'};
  struct copy_case {
    const char* what;
    std::size_t size;
    bool reserved;
  };
  const copy_case cases[] = {
      {"no thread", 100000, false},
      {"a thread from the start", static_cast<std::size_t>(file_writer::background_from) + 4321, true},
      {"a thread once grown", 2 * static_cast<std::size_t>(file_writer::background_from) + 99, false},
  };
  ::signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test::bytes content = counting_bytes(c.size);
    test::bytes copied = head;
    copied.insert(copied.end(), content.begin(), content.end());
    const auto write_both = [&] {
      file_writer copy(dir / "copy", "open failed");
      copy.write(head.data(), head.size());
      file_writer out(dir / "out", "open failed");
      if (c.reserved) out.reserve(static_cast<std::int64_t>(c.size));
      out.copy_to(copy);
      for (std::size_t at = 0; at < c.size; at += 1000) out.write(content.data() + at, std::min<std::size_t>(1000, c.size - at));
      out.close();
      copy.close();
    };
    write_both();
    EXPECT_TRUE(test::read_file(dir / "out") == content);
    EXPECT_TRUE(test::read_file(dir / "copy") == copied);

    // The copy, four bytes ahead, passes a size limit that the file fits.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto limit = static_cast<rlim_t>(c.size);
    const rlimit small{limit, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    try {
      write_both();
      ADD_FAILURE() << "a write past the limit must fail";
    } catch (const run_error& e) {
      EXPECT_EQ(e.what(), "Cannot write " + (dir / "copy") + ": File too large");
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    const test::bytes out = test::read_file(dir / "out"), copy = test::read_file(dir / "copy");
    EXPECT_EQ(copy.size(), limit);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin())) << "what was written stays, in order";
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), copied.begin())) << "what was copied stays, in order";
  }
}
