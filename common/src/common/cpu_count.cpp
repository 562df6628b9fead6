#include "common/cpu_count.hpp"

#include <sched.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/ascii.hpp"

namespace common {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

// The blanks around a value in a cgroup file: spaces, tabs and its line end.
std::string_view trimmed(std::string_view text) {
    return ascii::trim(text, " \t\n");
}

std::optional<std::int64_t> integer(std::string_view text) {
    text = trimmed(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Whole CPUs of a quota per period, rounded up; nothing for no limit (a
// quota of -1) or values that make no sense.
std::optional<std::size_t> cpus_of(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    const auto q = static_cast<std::uint64_t>(*quota);
    const auto p = static_cast<std::uint64_t>(*period);
    const std::uint64_t cpus = q / p + (q % p != 0 ? 1 : 0);
    return static_cast<std::size_t>(cpus < 1 ? 1 : cpus);
}

// v1: cpu.cfs_quota_us ("-1" for no limit) and cpu.cfs_period_us.
std::optional<std::size_t> v1_limit(const fs::path& cgroup) {
    const auto quota = read_file(cgroup / "cpu.cfs_quota_us");
    const auto period = read_file(cgroup / "cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    return cpus_of(integer(*quota), integer(*period));
}

// v2: cpu.max, "<quota> <period>" or "max <period>" for no limit.
std::optional<std::size_t> v2_limit(const fs::path& cgroup) {
    const auto text = read_file(cgroup / "cpu.max");
    if (!text) return std::nullopt;
    const std::string_view line = trimmed(*text);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(0, space) == "max") return std::nullopt;
    return cpus_of(integer(line.substr(0, space)), integer(line.substr(space + 1)));
}

// A mountinfo field with its octal escapes (space, tab, newline and
// backslash are written as \ooo) undone.
std::string unescaped(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// One mount of a cgroup hierarchy: the cgroup it shows at its mount point
// (`root`, relative to the hierarchy's root) and where it is mounted.
struct Mount {
    std::string root;
    std::string point;
};

// The mounts of the v2 hierarchy (file system type cgroup2), or of the v1
// hierarchy that holds the cpu controller (a super option "cpu", which
// "cpuacct" and "cpuset" are not). A mountinfo line reads: mount id, parent
// id, device, root, mount point, mount options, optional fields, "-", file
// system type, source, super options.
std::vector<Mount> hierarchy_mounts(std::string_view mountinfo, bool v2) {
    std::vector<Mount> mounts;
    for (const std::string_view line : split(mountinfo, '\n')) {
        const std::vector<std::string_view> fields = split(line, ' ');
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 3 >= fields.size()) continue;
        const std::string_view type = fields[separator + 1];
        bool wanted = false;
        if (v2) {
            wanted = type == "cgroup2";
        } else if (type == "cgroup") {
            for (const std::string_view option : split(fields[separator + 3], ',')) wanted |= option == "cpu";
        }
        if (wanted) mounts.push_back({unescaped(fields[3]), unescaped(fields[4])});
    }
    return mounts;
}

// The process's cgroup paths: the v1 hierarchy with the cpu controller
// ("<id>:<controllers, one of them cpu>:<path>") and v2 ("0::<path>"), with
// whether each is v2.
std::vector<std::pair<bool, std::string>> process_cgroups(std::string_view text) {
    std::vector<std::pair<bool, std::string>> cgroups;
    for (const std::string_view line : split(text, '\n')) {
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (controllers.empty()) {
            if (line.substr(0, first) == "0") cgroups.emplace_back(true, path);
            continue;
        }
        for (const std::string_view controller : split(controllers, ',')) {
            if (controller == "cpu") cgroups.emplace_back(false, path);
        }
    }
    return cgroups;
}

// The directories of the cgroup at `path` and of its ancestors up to the
// mount's root, deepest first, through the mount that shows the most of it
// (the longest root that holds it); nothing when no mount shows it. A path
// that climbs above the root ("/.." lines of a process outside its cgroup
// namespace) is not shown by any mount.
std::vector<fs::path> cgroup_directories(const fs::path& root, const std::vector<Mount>& mounts,
                                         const std::string& path) {
    const Mount* best = nullptr;
    std::string_view relative;
    for (const Mount& mount : mounts) {
        std::string_view below;
        if (mount.root == "/") {
            below = path;
        } else if (path == mount.root ||
                   (path.size() > mount.root.size() && path.compare(0, mount.root.size(), mount.root) == 0 &&
                    path[mount.root.size()] == '/')) {
            below = std::string_view(path).substr(mount.root.size());
        } else {
            continue;
        }
        if (best == nullptr || mount.root.size() > best->root.size()) {
            best = &mount;
            relative = below;
        }
    }
    if (best == nullptr) return {};

    std::vector<std::string_view> names;
    for (const std::string_view name : split(relative, '/')) {
        if (name == "..") return {};
        if (!name.empty() && name != ".") names.push_back(name);
    }
    fs::path directory = root / fs::path(best->point).relative_path();
    std::vector<fs::path> directories{directory};
    for (const std::string_view name : names) {
        directory /= name;
        directories.push_back(directory);
    }
    return {directories.rbegin(), directories.rend()};
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_limit(const fs::path& root) noexcept {
    try {
        const auto cgroups = read_file(root / "proc/self/cgroup");
        const auto mountinfo = read_file(root / "proc/self/mountinfo");
        if (!cgroups || !mountinfo) return std::nullopt;
        std::optional<std::size_t> limit;
        for (const auto& [v2, path] : process_cgroups(*cgroups)) {
            const std::vector<Mount> mounts = hierarchy_mounts(*mountinfo, v2);
            for (const fs::path& directory : cgroup_directories(root, mounts, path)) {
                const std::optional<std::size_t> found = v2 ? v2_limit(directory) : v1_limit(directory);
                if (found && (!limit || *found < *limit)) limit = found;
            }
        }
        return limit;
    } catch (...) {
        return std::nullopt;
    }
}

std::size_t available_cpus() noexcept {
    std::size_t n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    if (const std::optional<std::size_t> limit = cgroup_cpu_limit("/"); limit && *limit < n) n = *limit;
    return n;
}

}  // namespace common
