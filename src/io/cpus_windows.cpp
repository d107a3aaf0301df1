// The processors this process may use, on Windows: those of its affinity
// mask (within its processor group), else the machine's count.
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#include "io/cpus.h"

namespace stm2bmp {

unsigned usable_cpus() {
  const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0) {
    const auto count = static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    if (count > 0) return std::min(machine, count);
  }
  return machine;
}

}  // namespace stm2bmp
