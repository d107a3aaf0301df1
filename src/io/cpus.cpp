// The processors this process may use, on POSIX systems: its affinity
// where the system keeps one (Linux), else the machine's count.
#include "io/cpus.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace stm2bmp {

unsigned usable_cpus() {
  const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // A machine of more processors than a cpu_set_t holds fails here: its count.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return std::min(machine, static_cast<unsigned>(count));
  }
#endif
  return machine;
}

}  // namespace stm2bmp
