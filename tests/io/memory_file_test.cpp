// Files in memory: made at a length, of zeros; mapped for writing, then read
// back by a reader as any file; cut, giving back their tail.
#include "io/memory_file.h"

#include <gtest/gtest.h>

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

}  // namespace
