// Placed memory: at the first free address the caller accepts, or nothing.
#include "io/placed_memory.h"

#include <sys/mman.h>

#include <cstdint>

#include <gtest/gtest.h>

using stm2bmp::placed_memory;

namespace {

// Far from where the program's own mappings go.
constexpr auto base = static_cast<std::uintptr_t>(std::uint64_t{0x3100} << 32);
constexpr std::uintptr_t step = std::uintptr_t{1} << 16;
constexpr std::size_t size = 3 * 4096;

}  // namespace

TEST(placed_memory, lies_at_the_first_free_address_that_fits_or_nowhere) {
  // Every third address fits; the first of them is taken by someone else.
  const auto fits = [](std::uintptr_t a) { return (a - base) / step % 3 == 0; };
  void* taken = ::mmap(reinterpret_cast<void*>(base), size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_EQ(taken, reinterpret_cast<void*>(base));

  std::uintptr_t from = base;
  const placed_memory first = placed_memory::find(size, from, step, fits, 4, 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.get()), base + 3 * step);
  EXPECT_EQ(first.size(), size);
  EXPECT_EQ(from, base + 4 * step);  // the next search starts past it
  for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(first.get()[i], 0) << i;
  first.get()[size - 1] = 7;  // writable

  const placed_memory second = placed_memory::find(size, from, step, fits, 4, 100);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second.get()), base + 6 * step);

  struct nowhere {
    const char* why;
    unsigned tries;
    std::uint64_t candidates;
  };
  for (const nowhere& c : {nowhere{"only taken places are tried", 1, 100}, nowhere{"too few candidates fit", 4, 2}}) {
    std::uintptr_t again = base;
    const placed_memory none = placed_memory::find(size, again, step, fits, c.tries, c.candidates);
    EXPECT_FALSE(none) << c.why;
    EXPECT_EQ(none.get(), nullptr) << c.why;
  }
  ::munmap(taken, size);
}
