// Stream buffers: the blocks no buffer holds give their pages back when
// asked and serve the next buffers all the same, and a reader's close gives
// its buffer to them.
#include "io/stream_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "io/file_reader.h"
#include "support.h"

namespace {

std::uintptr_t page_of(const void* at) { return reinterpret_cast<std::uintptr_t>(at) / 4096; }

#if defined(__linux__)
// This process's resident memory, in pages.
long resident_pages() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident;
}

TEST(stream_buffer, the_pages_of_unused_blocks_go_back_and_the_blocks_serve_zeroed) {
  // A size no other buffer of this program has, so that these blocks are
  // the only ones of it.
  constexpr std::size_t count = 8, size = (std::size_t{3} << 18) + 100;
  std::vector<stm2bmp::stream_buffer> made;
  std::vector<std::uintptr_t> pages;
  for (std::size_t i = 0; i < count; ++i) {
    made.emplace_back(size);
    std::memset(made.back().get(), 0xA5, size);
    pages.push_back(page_of(made.back().get()));
  }
  made.clear();  // to the blocks the next buffers take, their pages still held
  const long before = resident_pages();
  stm2bmp::give_back_unused_buffers();
  const long after = resident_pages();
  EXPECT_LT(after, before - static_cast<long>(count * size / 4096 / 2)) << "half of them at least";

  // The same blocks serve again, and nothing of what they held is left.
  for (std::size_t i = 0; i < count; ++i) {
    made.emplace_back(size);
    const stm2bmp::stream_buffer& b = made.back();
    EXPECT_NE(std::find(pages.begin(), pages.end(), page_of(b.get())), pages.end()) << "buffer " << i;
    EXPECT_TRUE(std::all_of(b.get(), b.get() + size, [](std::uint8_t v) { return v == 0; })) << "buffer " << i;
    std::memset(b.get(), 0x5A, size);
    EXPECT_EQ(b[size - 1], 0x5A);
  }
}
#endif

TEST(stream_buffer, a_readers_close_gives_its_buffer_to_the_next_buffer) {
  test::scratch_dir dir;
  test::write_file(dir / "f", std::vector<std::uint8_t>(1000, 7));
  std::optional<stm2bmp::file_reader> in(std::in_place, dir / "f", "no f");
  ASSERT_TRUE(in->fill());
  const std::uintptr_t held = page_of(in->window().data());
  in->close();
  // The reader still stands, but its buffer is the next one made.
  const stm2bmp::stream_buffer next(stm2bmp::default_buffer_size);
  EXPECT_EQ(page_of(next.get()), held);
  in.reset();
}

}  // namespace
