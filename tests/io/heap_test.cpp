// The heap: memory freed below memory still in use goes back to the system
// when asked.
#include "io/heap.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace {

// A sanitized build's allocator is the sanitizer's own, which holds freed
// memory in quarantine: there the call gives nothing back and does nothing.
#ifndef STM2BMP_SANITIZED
// This process's resident memory, in pages.
long resident_pages() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident;
}

TEST(heap, freed_memory_under_a_block_in_use_goes_back) {
  // Blocks below the threshold at which glibc maps memory of its own, each
  // touched, then a small one above them that stays, so that freeing them
  // leaves their pages inside the heap.
  constexpr std::size_t blocks = 64, size = std::size_t{64} << 10;
  std::vector<std::unique_ptr<char[]>> freed;
  for (std::size_t i = 0; i < blocks; ++i) {
    freed.emplace_back(new char[size]);
    std::memset(freed.back().get(), 1, size);
  }
  const auto kept = std::make_unique<char[]>(64);
  const long full = resident_pages();
  freed.clear();
  const long before = resident_pages();
  stm2bmp::give_back_free_heap();
  const long after = resident_pages();
  EXPECT_LT(after, before - static_cast<long>(blocks * size / 4096 / 2)) << "half of them at least; " << full << " with them";
  EXPECT_NE(kept.get(), nullptr);
}
#else
TEST(heap, the_heap_serves_after_giving_back) {
  std::vector<std::unique_ptr<char[]>> freed;
  for (int i = 0; i < 8; ++i) freed.emplace_back(new char[std::size_t{64} << 10]);
  freed.clear();
  stm2bmp::give_back_free_heap();
  const auto block = std::make_unique<char[]>(std::size_t{64} << 10);
  std::memset(block.get(), 1, std::size_t{64} << 10);
  EXPECT_EQ(block[(std::size_t{64} << 10) - 1], 1);
}
#endif

}  // namespace
