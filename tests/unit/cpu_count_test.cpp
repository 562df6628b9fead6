/*
 * Checks common::cgroup_cpu_limit against fake /proc and /sys/fs/cgroup trees built under a
 * temporary root. Each Case gives the text of /proc/self/cgroup and /proc/self/mountinfo plus the
 * quota files to create. The fixture writes them into a numbered subdirectory, and the function is
 * called with that subdirectory as root. The expected counts follow one rule: quota divided by
 * period, rounded up and at least one. The smallest value over the process's cgroup and its
 * ancestors, across both cgroup versions, wins, and there is no value when nothing is limited or
 * the files are absent.
 */
#include "common/cpu_count.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A machine that mounts the cpu controller under cgroup v1 and the rest
// under v2, as the Debian machines of this project do. The cpuacct and
// cpuset hierarchies come first: their names start with "cpu" but they do
// not hold the cpu controller.
constexpr const char* kHybridMounts =
    "31 22 0:28 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
    "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,nosuid shared:13 - cgroup cgroup rw,cpuacct\n"
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,nosuid shared:14 - cgroup cgroup rw,cpuset\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,nosuid shared:12 - cgroup cgroup rw,cpu\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw,nsdelegate\n";

// A pure cgroup v2 mount whose mount root is "/", so a cgroup path maps directly below
// /sys/fs/cgroup.
constexpr const char* kV2Mount =
    "25 22 0:22 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

struct Case {
    const char* name;
    std::string cgroup;                                      // /proc/self/cgroup
    std::string mountinfo;                                   // /proc/self/mountinfo
    std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
    std::optional<std::size_t> expected;
};

// Builds the v1 quota and period files for one directory, each value ending in a newline; the
// period defaults to 100000, so a quota of 200000 means two CPUs.
std::vector<std::pair<std::string, std::string>> v1(const std::string& directory, const std::string& quota,
                                                    const std::string& period = "100000") {
    return {{directory + "/cpu.cfs_quota_us", quota + "\n"},
            {directory + "/cpu.cfs_period_us", period + "\n"}};
}

// Concatenates file lists in argument order so one case can mix several v1 directories and v2
// files.
std::vector<std::pair<std::string, std::string>> joined(
    std::initializer_list<std::vector<std::pair<std::string, std::string>>> parts) {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class CgroupCpuLimitTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vigilor-cgroup-XXXXXX";
        // mkdtemp fills in the XXXXXX of pattern in place; if it fails the assertion stops the
        // test before root_ is used.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // A fresh directory per case, holding the case's files.
    fs::path tree(const Case& c, int index) {
        // The index gives each case its own subdirectory, so files left by an earlier case cannot
        // change a later result.
        const fs::path root = root_ / std::to_string(index);
        std::vector<std::pair<std::string, std::string>> files = c.files;
        // The proc files are added to a copy, so every case gets them even when its own file list
        // is empty.
        files.emplace_back("proc/self/cgroup", c.cgroup);
        files.emplace_back("proc/self/mountinfo", c.mountinfo);
        for (const auto& [path, content] : files) {
            fs::create_directories((root / path).parent_path());
            std::ofstream(root / path, std::ios::binary) << content;
        }
        return root;
    }

    fs::path root_;
};

TEST_F(CgroupCpuLimitTest, TakesTheSmallestQuotaOverTheProcessCgroupAndItsAncestors) {
    // cpuacct and cpuset are listed as well: their quota files are each worth one CPU, so an
    // expected result of 2 shows they are ignored.
    const std::string v1_cgroup_a = "3:cpuset:/\n2:cpuacct:/a\n1:cpu:/a\n0::/\n";
    const std::string v1_cgroup_ab = "3:cpuset:/\n2:cpuacct:/a/b\n1:cpu:/a/b\n0::/\n";
    const std::string cpu = "sys/fs/cgroup/cpu";
    const std::string v2_service = "0::/system.slice/vigilor.service\n";
    const std::string slice = "sys/fs/cgroup/system.slice";
    // Worked numbers: 150000/100000 = 1.5 rounds up to 2, and 20000 gives 0.2 but still 1. With a
    // at 400000/50000 = 8 and a/b at 2, the minimum is 2. In v2, 250000/100000 = 2.5 gives 3. In
    // the container case the mount root /kubepods/pod1 is cut from /kubepods/pod1/app, so
    // sys/fs/cgroup/app (max) and sys/fs/cgroup (3) are read and the file under kubepods, worth 1,
    // is not. A cgroup outside the mount root, or one starting with /.., yields no limit even
    // where a reachable file holds one.
    const std::vector<Case> cases = {
        {"v1: the process's own cgroup; other v1 hierarchies are not the cpu controller's", v1_cgroup_a,
         kHybridMounts,
         joined({v1(cpu, "-1"), v1(cpu + "/a", "200000"), v1("sys/fs/cgroup/cpuacct/a", "100000"),
                 v1("sys/fs/cgroup/cpuset", "100000")}),
         2},
        {"v1: a quota that is not a whole number of periods rounds up", v1_cgroup_a, kHybridMounts,
         joined({v1(cpu, "-1"), v1(cpu + "/a", "150000")}), 2},
        {"v1: a quota below one period still leaves one CPU", v1_cgroup_a, kHybridMounts,
         joined({v1(cpu, "-1"), v1(cpu + "/a", "20000")}), 1},
        {"v1: parent limited, child not", v1_cgroup_ab, kHybridMounts,
         joined({v1(cpu, "-1"), v1(cpu + "/a", "300000"), v1(cpu + "/a/b", "-1")}), 3},
        {"v1: child tighter than parent", v1_cgroup_ab, kHybridMounts,
         joined({v1(cpu, "-1"), v1(cpu + "/a", "400000", "50000"), v1(cpu + "/a/b", "200000")}), 2},
        {"v1: no limit anywhere", v1_cgroup_ab, kHybridMounts,
         joined({v1(cpu, "-1"), v1(cpu + "/a", "-1"), v1(cpu + "/a/b", "-1")}), std::nullopt},
        {"v1: cpu and cpuacct in one hierarchy", "4:cpu,cpuacct:/a\n",
         "30 22 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n",
         joined({v1("sys/fs/cgroup/cpu,cpuacct", "-1"), v1("sys/fs/cgroup/cpu,cpuacct/a", "300000")}), 3},
        {"v1: a mount point with an escaped space", v1_cgroup_a,
         "32 31 0:29 / /sys/fs/cgroup/cpu\\040controller rw - cgroup cgroup rw,cpu\n",
         v1("sys/fs/cgroup/cpu controller/a", "500000"), 5},
        {"v1: a cgroup whose files do not read as numbers counts as unlimited", v1_cgroup_ab, kHybridMounts,
         joined({v1(cpu, "-1"), v1(cpu + "/a", "200000"), v1(cpu + "/a/b", "lots", "")}), 2},
        {"v2: the process's own cgroup",
         v2_service,
         kV2Mount,
         {{slice + "/cpu.max", "max 100000\n"}, {slice + "/vigilor.service/cpu.max", "250000 100000\n"}},
         3},
        {"v2: parent limited, child not",
         v2_service,
         kV2Mount,
         {{slice + "/cpu.max", "200000 100000\n"}, {slice + "/vigilor.service/cpu.max", "max 100000\n"}},
         2},
        {"v2: max everywhere",
         v2_service,
         kV2Mount,
         {{slice + "/cpu.max", "max 100000\n"}, {slice + "/vigilor.service/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v2: a container's mount shows its own cgroup at the mount point",
         "0::/kubepods/pod1/app\n",
         "40 30 0:22 /kubepods/pod1 /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/cpu.max", "300000 100000\n"},
          {"sys/fs/cgroup/app/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/kubepods/pod1/app/cpu.max", "100000 100000\n"}},
         3},
        {"v2: a cgroup outside what the mount shows",
         "0::/elsewhere/app\n",
         "40 30 0:22 /kubepods/pod1 /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/cpu.max", "100000 100000\n"},
          {"sys/fs/cgroup/elsewhere/app/cpu.max", "100000 100000\n"}},
         std::nullopt},
        {"v2: a process outside its cgroup namespace",
         "0::/../sibling\n",
         kV2Mount,
         {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}, {"sys/fs/sibling/cpu.max", "100000 100000\n"}},
         std::nullopt},
        {"v1 and v2 both limited: the smaller quota", "1:cpu:/\n0::/a\n", kHybridMounts,
         joined({v1(cpu, "400000"), {{"sys/fs/cgroup/unified/a/cpu.max", "200000 100000\n"}}}), 2},
        {"no cgroup files at all", "1:cpu:/\n0::/\n", kHybridMounts, {}, std::nullopt},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::cgroup_cpu_limit(tree(c, index++)), c.expected);
    }
}

// root_ exists but holds no proc files, and root_/missing does not exist at all; both give no
// limit.
TEST_F(CgroupCpuLimitTest, WithoutTheProcFilesThereIsNoLimit) {
    EXPECT_EQ(common::cgroup_cpu_limit(root_), std::nullopt);
    EXPECT_EQ(common::cgroup_cpu_limit(root_ / "missing"), std::nullopt);
}

}  // namespace
