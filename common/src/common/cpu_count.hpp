// The number of CPUs available to the process: the logical CPUs of its CPU
// affinity mask, further bounded by the CPU quota of its cgroup; at least 1.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace common {

[[nodiscard]] std::size_t available_cpus() noexcept;

// The CPU quota that bounds the process, in whole CPUs (quota divided by
// period, rounded up, at least 1): the smallest quota over the process's own
// cgroup and every cgroup above it, up to the root of what is mounted. Both
// cgroup versions are read, and a machine that mounts both (the cpu
// controller under v1, the rest under v2) is bounded by either: v1 through
// cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1: no limit) in the
// hierarchy mounted with the cpu controller, v2 through cpu.max ("max": no
// limit) in the cgroup2 hierarchy. The process's cgroups come from
// /proc/self/cgroup, the hierarchies' mounts from /proc/self/mountinfo; a
// mount whose root is a cgroup below the hierarchy's root (a container's
// view) holds the process's cgroup at its path relative to that root.
//
// Every path is read under `root` ("/" for the machine itself). Nothing
// when no quota applies; files that are missing, unreadable or not
// understood count as no quota.
[[nodiscard]] std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root) noexcept;

}  // namespace common
