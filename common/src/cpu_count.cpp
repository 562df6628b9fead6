/*
 * Counts usable CPUs from the caller's affinity mask, falling back to hardware_concurrency and
 * then to 1. It then lowers that count to the cgroup v2 CPU quota when one is set.
 */
#include "cpu_count.hpp"

#include <sched.h>

#include <cmath>
#include <fstream>
#include <string>
#include <thread>

namespace common {

std::size_t available_cpus() noexcept {
    std::size_t n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;

    // cgroup v2: "max 100000" or "<quota> <period>".
    try {
        std::ifstream in("/sys/fs/cgroup/cpu.max");
        std::string quota, period;
        if (in >> quota >> period && quota != "max") {
            // std::stod throws on a non-numeric or out-of-range field. The catch below swallows
            // that, leaving the affinity count, so the function stays noexcept.
            const double q = std::stod(quota), p = std::stod(period);
            if (q > 0 && p > 0) {
                // The quota rounds up to whole CPUs: "150000 100000" gives ceil(1.5) = 2. The
                // limit only ever lowers n.
                const auto limit = static_cast<std::size_t>(std::ceil(q / p));
                if (limit >= 1 && limit < n) n = limit;
            }
        }
    } catch (...) {
    }
    return n;
}

}  // namespace common
