// Anonymous mappings at chosen addresses.
#include "io/placed_memory.h"

#include <sys/mman.h>

namespace stm2bmp {

placed_memory placed_memory::find(std::size_t size, std::uintptr_t& from, std::uintptr_t step,
                                  const std::function<bool(std::uintptr_t)>& fits, unsigned tries,
                                  std::uint64_t candidates) {
  for (std::uint64_t k = 0; k < candidates && tries > 0; ++k, from += step) {
    if (!fits(from)) continue;
    // The address is a hint only, which the kernel takes where it is free
    // (a fixed mapping would replace whatever is there).
    void* want = reinterpret_cast<void*>(from);
    void* got = ::mmap(want, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == want) {
      from += step;
      return placed_memory(static_cast<std::uint8_t*>(got), size);
    }
    if (got != MAP_FAILED) ::munmap(got, size);
    --tries;
  }
  return {};
}

placed_memory::~placed_memory() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace stm2bmp
