// The number of CPUs available to the process: the CPU affinity mask,
// further bounded by the cgroup CPU quota; at least 1.
#pragma once

#include <cstddef>

namespace common {

[[nodiscard]] std::size_t available_cpus() noexcept;

}  // namespace common
