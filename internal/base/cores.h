// How many cores this process may run on: its CPU affinity (taskset, a container's cpuset), not
// the cores the machine has. What is sized by parallelism (the store's pool, malloc's arenas)
// follows it.
#pragma once

#include <cstddef>

namespace tunnelsmith::base {

// The cores in the process's affinity mask; the cores present when the mask cannot be read;
// at least 1.
size_t UsableCores();

}  // namespace tunnelsmith::base
