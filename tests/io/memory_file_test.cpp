// Files in memory: made at a length, of zeros; mapped for writing, then read
// back by a reader as any file; cut, giving back their tail.
#include "io/memory_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "io/file_reader.h"
#include "io/unnamed_file.h"

namespace {

TEST(memory_file, holds_what_its_mapping_wrote_for_a_reader_and_cuts_its_tail) {
  const stm2bmp::owned_fd file(stm2bmp::open_in_memory("a test file", 10000));
  {
    const stm2bmp::mapped_file mapped(file.get(), 10000, true, "a test file");
    ASSERT_EQ(mapped.bytes().size(), 10000u);
    for (const std::uint8_t b : mapped.bytes()) ASSERT_EQ(b, 0);
    std::memcpy(mapped.bytes().data() + 9000, "levelled", 8);
  }
  stm2bmp::file_reader in(stm2bmp::descriptor{file.another("a test file")}, "a test file");
  EXPECT_EQ(in.size(), 10000);
  std::uint8_t word[8];
  ASSERT_EQ(in.read_at(9000, word), 8u);
  EXPECT_EQ(std::memcmp(word, "levelled", 8), 0);
  stm2bmp::cut_memory_file(file.get(), 9004, "a test file");
  EXPECT_EQ(in.size(), 9004);
  EXPECT_EQ(in.read_at(9000, word), 4u);
}

TEST(memory_file, gives_back_the_whole_pages_of_a_range_and_keeps_the_rest) {
  const auto page = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  const std::int64_t length = 6 * page;
  const stm2bmp::owned_fd file(stm2bmp::open_in_memory("a test file", length));
  const stm2bmp::mapped_file mapped(file.get(), static_cast<std::size_t>(length), true, "a test file");
  std::memset(mapped.bytes().data(), 7, mapped.bytes().size());
  // Pages 2 and 3 lie wholly within; 1 and 4 only in part.
  const std::int64_t from = page + 100, to = 4 * page + 100;
  EXPECT_EQ(stm2bmp::give_back_pages(file.get(), from, to), 2 * page);
  for (std::int64_t i = 0; i < length; ++i) {
    const bool gone = i >= 2 * page && i < 4 * page;
    ASSERT_EQ(mapped.bytes()[static_cast<std::size_t>(i)], gone ? 0 : 7) << i;
  }
  stm2bmp::file_reader in(stm2bmp::descriptor{file.another("a test file")}, "a test file");
  EXPECT_EQ(in.size(), length);
  // A range within one page gives nothing back, and ends the next one down
  // where it ends.
  EXPECT_EQ(stm2bmp::give_back_pages(file.get(), 5 * page + 10, 5 * page + 20), 5 * page + 20);
  EXPECT_EQ(mapped.bytes()[static_cast<std::size_t>(5 * page + 15)], 7);
}

TEST(memory_file, scratch_memory_is_zeros_to_write_of_its_length_and_may_be_empty) {
  const stm2bmp::scratch_memory none(0, "no memory");
  EXPECT_TRUE(none.bytes().empty());
  const stm2bmp::scratch_memory some(3 << 20, "some memory");
  ASSERT_EQ(some.bytes().size(), std::size_t{3} << 20);
  for (const std::uint8_t b : some.bytes()) ASSERT_EQ(b, 0);
  std::memset(some.bytes().data(), 9, some.bytes().size());
  EXPECT_EQ(some.bytes()[(3 << 20) - 1], 9);
}

}  // namespace
