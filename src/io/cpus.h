// The processors this process may run on.
#pragma once

namespace stm2bmp {

// How many processors the system lets this process run on (its affinity:
// fewer than the machine has under taskset, a container's cpuset or a job
// object), or the machine's count where the system cannot say; at least 1.
// Threads beyond these would only wait for one another.
unsigned usable_cpus();

}  // namespace stm2bmp
