// The writer: cut to what was written, the writing thread, set-aside blocks,
// the copy into a second file, failures named.
#include "io/file_writer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "io/errors.h"
#include "support.h"

using stm2bmp::file_writer;
using stm2bmp::run_error;

namespace {

void write_in_pieces(file_writer& out, const test::bytes& content, std::size_t piece) {
  for (std::size_t at = 0; at < content.size(); at += piece)
    out.write(content.data() + at, std::min(piece, content.size() - at));
}

// What close() throws, or "" if it does not.
std::string close_failure(const std::function<void()>& write_and_close) {
  try {
    write_and_close();
  } catch (const run_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(file_writer, round_trips_truncates_and_flushes_when_dropped) {
  test::scratch_dir dir;
  test::write_file(dir / "out", test::bytes(100, 0xEE));  // an older, longer file
  const test::bytes content = test::counting_bytes(1000);
  {
    file_writer out(dir / "out", "open failed", 3);
    out.write(content.data(), 10);
    for (std::size_t i = 10; i < content.size(); ++i) out.put(content[i]);
    // no close(): an early end of the run must still leave the bytes on disk
  }
  EXPECT_EQ(test::read_file(dir / "out"), content);
}

TEST(file_writer, write_errors_are_reported_with_the_file_name) {
  test::scratch_dir dir;
  // A file size limit of 10 bytes: the eleventh fails as a full disk would.
  const test::file_size_limit limit(10);
  EXPECT_EQ(close_failure([&] {
              file_writer full(dir / "full", "open failed");
              for (int i = 0; i < 11; ++i) full.put(1);
              full.close();
            }),
            "Cannot write " + (dir / "full") + ": File too large");
}

// Files large enough for a writing thread: every byte arrives, in order, and
// a full disk in the middle is reported with the name, at close at the latest.
TEST(file_writer, a_writing_thread_keeps_order_and_reports_failures) {
  test::scratch_dir dir;
  const std::size_t size = 3 * static_cast<std::size_t>(file_writer::background_from) + 12345;
  const test::bytes content = test::counting_bytes(size);
  {
    file_writer out(dir / "big", "open failed", 4097);  // an odd buffer size
    write_in_pieces(out, content, 1000);
    out.close();
  }
  EXPECT_TRUE(test::read_file(dir / "big") == content);

  const auto limit = static_cast<std::uint64_t>(file_writer::background_from + 5000);
  {
    const test::file_size_limit small(limit);
    EXPECT_EQ(close_failure([&] {
                file_writer out(dir / "full", "open failed");
                out.write(content.data(), size);
                out.close();
              }),
              "Cannot write " + (dir / "full") + ": File too large");
  }
  const test::bytes left = test::read_file(dir / "full");
  EXPECT_LE(left.size(), limit);
  EXPECT_TRUE(std::equal(left.begin(), left.end(), content.begin())) << "what was written stays, in order";
}

// Room reserved for a file changes nothing on disk: the bytes written are the
// file, the blocks never written are given back when it is cut, on close and
// on an early end alike; and a reservation past the file size limit neither
// raises SIGXFSZ nor fails anything.
TEST(file_writer, reserved_room_leaves_only_what_was_written) {
  test::scratch_dir dir;
  const std::int64_t room = 4 * file_writer::background_from;
  const test::bytes content = test::counting_bytes(100000);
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
  const test::bytes big = test::counting_bytes(static_cast<std::size_t>(file_writer::background_from) + 777);
  {
    file_writer out(dir / "big", "open failed", 5000);
    out.reserve(static_cast<std::int64_t>(big.size()));
    write_in_pieces(out, big, 999);
    out.close();
  }
  EXPECT_TRUE(test::read_file(dir / "big") == big);

  {
    const test::file_size_limit limit(content.size(), true);  // SIGXFSZ raised would end this test
    file_writer out(dir / "limited", "open failed");
    out.reserve(room);
    out.write(content.data(), content.size());
    out.close();
  }
  EXPECT_TRUE(test::read_file(dir / "limited") == content);
}

// A file copied to another as it is written: the other keeps what it held
// and gets every byte after it, whether the bytes go out here and now, by a
// thread from the start, or by one that starts once the file has grown; a
// failed write names the file it failed on, and both keep what was written.
TEST(file_writer, a_copy_gets_every_byte_after_what_it_held) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test::bytes content = test::counting_bytes(c.size);
    test::bytes copied = head;
    copied.insert(copied.end(), content.begin(), content.end());
    const auto write_both = [&] {
      file_writer copy(dir / "copy", "open failed");
      copy.write(head.data(), head.size());
      file_writer out(dir / "out", "open failed");
      if (c.reserved) out.reserve(static_cast<std::int64_t>(c.size));
      out.also_into(copy);
      write_in_pieces(out, content, 1000);
      out.close();
      copy.close();
    };
    write_both();
    EXPECT_TRUE(test::read_file(dir / "out") == content);
    EXPECT_TRUE(test::read_file(dir / "copy") == copied);

    // The copy, four bytes ahead, passes a size limit that the file fits.
    {
      const test::file_size_limit limit(c.size);
      EXPECT_EQ(close_failure(write_both), "Cannot write " + (dir / "copy") + ": File too large");
    }
    const test::bytes out = test::read_file(dir / "out"), copy = test::read_file(dir / "copy");
    EXPECT_EQ(copy.size(), c.size);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin())) << "what was written stays, in order";
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), copied.begin())) << "what was copied stays, in order";
  }
}
