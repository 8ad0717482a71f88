// The CPU quota reader behind TrelmThreadPool::idealThreadCount(): a table of
// fake cgroup trees, each a folder standing for /, read through the seam that
// takes the folder and the texts of /proc/self/cgroup and mountinfo; and,
// where the test may, a real child cgroup with a quota, entered by a child
// process.
#include "core/cpuquota_p.h"

#include <core/threadpool>

#include "testnames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Mount lines as systemd and container runtimes write them.
constexpr const char* v2Mount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
constexpr const char* v1Mounts =
    "25 23 0:22 / /sys/fs/cgroup tmpfs ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "33 25 0:28 / /sys/fs/cgroup/memory rw,nosuid shared:9 - cgroup cgroup rw,memory\n"
    "35 25 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:10 - cgroup cgroup rw,cpu,cpuacct\n";
constexpr const char* v1Cpu = "/sys/fs/cgroup/cpu,cpuacct";

struct File
{
    std::string path; // below the folder standing for /
    std::string text;
};

struct QuotaCase
{
    const char* name;
    std::string cgroup;    // the text of /proc/self/cgroup
    std::string mountInfo; // the text of /proc/self/mountinfo
    std::vector<File> files;
    int expected; // processors, 0 for no limit
};

void PrintTo(const QuotaCase& c, std::ostream* out)
{
    *out << "{" << c.name << ", expects " << c.expected << "}";
}

// Files of cgroup v2 under /sys/fs/cgroup: {group, cpu.max}.
std::vector<File> v2Files(std::initializer_list<std::pair<std::string, std::string>> groups)
{
    std::vector<File> files;
    for (const auto& [group, text] : groups)
        files.push_back({"/sys/fs/cgroup" + group + "/cpu.max", text});
    return files;
}

// Files of the v1 cpu controller: {group, quota, period}; an empty text
// leaves that file out.
std::vector<File> v1Files(std::initializer_list<std::vector<std::string>> groups)
{
    std::vector<File> files;
    for (const std::vector<std::string>& group : groups) {
        const std::string folder = std::string(v1Cpu) + group[0];
        if (!group[1].empty())
            files.push_back({folder + "/cpu.cfs_quota_us", group[1]});
        if (!group[2].empty())
            files.push_back({folder + "/cpu.cfs_period_us", group[2]});
    }
    return files;
}

template <class... Parts>
std::vector<File> joined(std::vector<File> first, Parts... rest)
{
    (first.insert(first.end(), rest.begin(), rest.end()), ...);
    return first;
}

const std::vector<QuotaCase>& quotaCases()
{
    static const std::vector<QuotaCase> cases = {
        // cgroup v2
        {"V2WholeProcessors", "0::/app\n", v2Mount, v2Files({{"/app", "200000 100000\n"}}), 2},
        {"V2RoundedUp", "0::/app\n", v2Mount, v2Files({{"/app", "150000 100000\n"}}), 2},
        {"V2OtherPeriod", "0::/app\n", v2Mount, v2Files({{"/app", "250000 50000\n"}}), 5},
        {"V2BelowOnePeriod", "0::/app\n", v2Mount, v2Files({{"/app", "1000 100000\n"}}), 1},
        {"V2Max", "0::/app\n", v2Mount, v2Files({{"/app", "max 100000\n"}}), 0},
        {"V2ParentTighter", "0::/kubepods/pod1/c1\n", v2Mount,
         v2Files({{"/kubepods/pod1/c1", "800000 100000\n"},
                  {"/kubepods/pod1", "300000 100000\n"},
                  {"/kubepods", "max 100000\n"}}),
         3},
        {"V2ChildTighter", "0::/a/b\n", v2Mount,
         v2Files({{"/a/b", "100000 100000\n"}, {"/a", "400000 100000\n"}}), 1},
        {"V2LimitOnlyOnTheTop", "0::/a/b\n", v2Mount, v2Files({{"", "200000 100000\n"}}), 2},
        {"V2Garbage", "0::/app\n", v2Mount, v2Files({{"/app", "as much as you like\n"}}), 0},
        {"V2OneField", "0::/app\n", v2Mount, v2Files({{"/app", "200000\n"}}), 0},
        {"V2ZeroPeriod", "0::/app\n", v2Mount, v2Files({{"/app", "200000 0\n"}}), 0},
        {"V2NegativeQuota", "0::/app\n", v2Mount, v2Files({{"/app", "-1 100000\n"}}), 0},
        {"V2Overflow", "0::/app\n", v2Mount,
         v2Files({{"/app", "99999999999999999999999 100000\n"}}), 0},
        {"V2GarbageChildLimitedParent", "0::/a/b\n", v2Mount,
         v2Files({{"/a/b", "12x 100000\n"}, {"/a", "200000 100000\n"}}), 2},
        {"V2EmptyFile", "0::/app\n", v2Mount, v2Files({{"/app", ""}}), 0},
        {"V2MissingFiles", "0::/app\n", v2Mount, {}, 0},
        {"V2RootGroup", "0::/\n", v2Mount, v2Files({{"", "300000 100000\n"}}), 3},
        // cgroup v1, the cpu controller mounted with cpuacct
        {"V1Quota", "4:cpu,cpuacct:/docker/abc\n3:memory:/docker/abc\n", v1Mounts,
         v1Files({{"/docker/abc", "250000\n", "100000\n"}}), 3},
        {"V1BelowOnePeriod", "4:cpu,cpuacct:/docker/abc\n", v1Mounts,
         v1Files({{"/docker/abc", "10000\n", "100000\n"}}), 1},
        {"V1Unlimited", "4:cpu,cpuacct:/docker/abc\n", v1Mounts,
         v1Files({{"/docker/abc", "-1\n", "100000\n"}}), 0},
        {"V1ParentTighter", "4:cpu,cpuacct:/batch/job\n", v1Mounts,
         v1Files({{"/batch/job", "-1\n", "100000\n"}, {"/batch", "400000\n", "200000\n"}}), 2},
        {"V1MissingPeriod", "4:cpu,cpuacct:/docker/abc\n", v1Mounts,
         v1Files({{"/docker/abc", "250000\n", ""}}), 0},
        {"V1GarbagePeriod", "4:cpu,cpuacct:/docker/abc\n", v1Mounts,
         v1Files({{"/docker/abc", "250000\n", "a while\n"}}), 0},
        {"V1NotTheCpuController", "3:memory:/docker/abc\n", v1Mounts,
         v1Files({{"/docker/abc", "250000\n", "100000\n"}}), 0},
        // A container without a cgroup namespace: the mount shows the
        // container's own group at its top.
        {"V1MountOfASubtree", "4:cpu,cpuacct:/docker/abc\n",
         "35 25 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n",
         v1Files({{"", "50000\n", "100000\n"}}), 1},
        {"V1GroupOutsideTheMount", "4:cpu,cpuacct:/elsewhere\n",
         "35 25 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n",
         v1Files({{"", "50000\n", "100000\n"}}), 0},
        // mountinfo writes a blank in a path as \040.
        {"V1EscapedMountPoint",
         "4:cpu:/g\n",
         "35 25 0:30 / /cg\\040cpu rw,nosuid - cgroup cgroup rw,cpu\n",
         {{"/cg cpu/g/cpu.cfs_quota_us", "300000\n"}, {"/cg cpu/g/cpu.cfs_period_us", "100000\n"}},
         3},
        // Both hierarchies, as systemd's hybrid layout has them: the cpu
        // controller is in v1, and the tightest of all wins.
        {"HybridV1Limits", "0::/user.slice\n4:cpu,cpuacct:/user.slice\n",
         std::string(v2Mount) + v1Mounts, v1Files({{"/user.slice", "200000\n", "100000\n"}}), 2},
        {"BothLimitTightestWins", "0::/x\n4:cpu,cpuacct:/x\n", std::string(v2Mount) + v1Mounts,
         joined(v1Files({{"/x", "600000\n", "100000\n"}}), v2Files({{"/x", "400000 100000\n"}})),
         4},
        // Texts that say nothing usable.
        {"NoMounts", "0::/app\n", "", v2Files({{"/app", "200000 100000\n"}}), 0},
        {"GarbageProcFiles", "no colons here\n::\n7\n", "a b c - d\n\n", {}, 0},
        {"EmptyProcFiles", "", "", {}, 0},
    };
    return cases;
}

// A folder standing for /, removed with its contents at the end.
class FakeRoot
{
public:
    FakeRoot()
    {
        std::string pattern = (fs::path(::testing::TempDir()) / "trelm-cpuquota-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        m_path = pattern;
    }
    ~FakeRoot()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    FakeRoot(const FakeRoot&) = delete;
    FakeRoot& operator=(const FakeRoot&) = delete;

    void write(const File& file) const
    {
        const fs::path path = m_path + file.path;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << file.text;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

class CpuQuotaTree : public ::testing::TestWithParam<QuotaCase>
{
};

TEST_P(CpuQuotaTree, TightestLimitAlongThePath)
{
    const QuotaCase& c = GetParam();
    FakeRoot root;
    for (const File& file : c.files)
        root.write(file);
    EXPECT_EQ(TrelmPrivate::cgroupCpuLimit(root.path(), c.cgroup, c.mountInfo), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Trees, CpuQuotaTree, ::testing::ValuesIn(quotaCases()),
                         TrelmTest::ByName());

TEST(CpuQuota, UnreadableFileSetsNoLimit)
{
    // A folder where the file should be: open() works, read() fails.
    FakeRoot root;
    fs::create_directories(root.path() + "/sys/fs/cgroup/app/cpu.max");
    root.write({"/sys/fs/cgroup/cpu.max", "200000 100000\n"});
    EXPECT_EQ(TrelmPrivate::cgroupCpuLimit(root.path(), "0::/app\n", v2Mount), 2);
}

TEST(CpuQuota, IdealThreadCountKeepsWithinTheQuota)
{
    const int count = TrelmThreadPool::idealThreadCount();
    EXPECT_GE(count, 1);
    const int quota = TrelmPrivate::processCpuLimit();
    if (quota > 0) {
        EXPECT_LE(count, quota);
    }
    // Read once: later calls see the same quota.
    EXPECT_EQ(TrelmPrivate::processCpuLimit(), quota);
    EXPECT_EQ(TrelmThreadPool::idealThreadCount(), count);
}

// The real thing

// Run again as a child, in the cgroup the test made (see RealChildCgroup):
// the fresh process reads its quota as any program would, on its first call
// to idealThreadCount(), reports it on its standard output and ends before
// GoogleTest starts.
constexpr const char* childVariable = "TRELM_CPUQUOTA_TEST_CHILD";
const bool childReported = [] {
    if (std::getenv(childVariable) == nullptr)
        return false;
    const int ideal = TrelmThreadPool::idealThreadCount();
    const std::string text =
        std::to_string(TrelmPrivate::processCpuLimit()) + " " + std::to_string(ideal) + "\n";
    const bool sent = ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
}();

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

std::vector<std::string> fieldsOf(const std::string& line, char separator)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, separator);)
        fields.push_back(field);
    return fields;
}

// Where this process's cgroup lets a child group have a CPU quota: the
// folder to create it in, and whether it is cgroup v2. Empty, with the reason
// in `why`, when there is none.
struct Writable
{
    std::string folder;
    bool v2 = false;
    std::string why;
};

Writable findWritableCpuController()
{
    if (::geteuid() != 0)
        return {{}, false, "needs root to create a cgroup"};
    const std::string cgroup = readText("/proc/self/cgroup");
    const std::string mountInfo = readText("/proc/self/mountinfo");
    std::string v2Group;
    std::string v1Group;
    for (const std::string& line : fieldsOf(cgroup, '\n')) {
        const std::vector<std::string> f = fieldsOf(line, ':');
        if (f.size() != 3)
            continue;
        if (f[0] == "0" && f[1].empty())
            v2Group = f[2];
        const std::vector<std::string> names = fieldsOf(f[1], ',');
        if (std::find(names.begin(), names.end(), "cpu") != names.end())
            v1Group = f[2];
    }
    std::string v2Point;
    std::string v1Point;
    for (const std::string& line : fieldsOf(mountInfo, '\n')) {
        const std::vector<std::string> f = fieldsOf(line, ' ');
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 6 || f.end() - dash < 4 || f[3] != "/")
            continue;
        const std::vector<std::string> options = fieldsOf(dash[3], ',');
        if (dash[1] == "cgroup2")
            v2Point = f[4];
        else if (dash[1] == "cgroup"
                 && std::find(options.begin(), options.end(), "cpu") != options.end())
            v1Point = f[4];
    }
    if (!v2Point.empty() && !v2Group.empty()) {
        // A child group has cpu.max only where its parent hands the
        // controller down.
        const std::string folder = v2Point + (v2Group == "/" ? "" : v2Group);
        const std::vector<std::string> handed =
            fieldsOf(readText(folder + "/cgroup.subtree_control"), ' ');
        for (std::string name : handed) {
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            if (name == "cpu")
                return {folder, true, {}};
        }
    }
    if (!v1Point.empty() && !v1Group.empty() && ::access(v1Point.c_str(), W_OK) == 0)
        return {v1Point + (v1Group == "/" ? "" : v1Group), false, {}};
    return {{},
            false,
            "no cgroup v2 cpu controller handed down to this process's children, and no "
            "writable v1 cpu controller"};
}

// A child cgroup made for the test, removed at the end.
class ChildGroup
{
public:
    explicit ChildGroup(std::string path) : m_path(std::move(path))
    {
        m_made = ::mkdir(m_path.c_str(), 0755) == 0;
    }
    ~ChildGroup()
    {
        if (m_made)
            ::rmdir(m_path.c_str());
    }
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;
    bool made() const { return m_made; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    bool m_made = false;
};

int affinityCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

TEST(CpuQuota, RealChildCgroup)
{
    const Writable where = findWritableCpuController();
    if (where.folder.empty())
        GTEST_SKIP() << where.why;

    struct Quota
    {
        long quota;
        long period;
        int expected;
    };
    for (const Quota q : {Quota{150000, 100000, 2}, Quota{40000, 100000, 1}}) {
        SCOPED_TRACE("quota " + std::to_string(q.quota) + " per " + std::to_string(q.period));
        ChildGroup group(where.folder + "/trelm-cpuquota-test-" + std::to_string(::getpid()));
        ASSERT_TRUE(group.made()) << "cannot create " << group.path() << ": "
                                  << std::strerror(errno);
        if (where.v2) {
            ASSERT_TRUE(writeText(group.path() + "/cpu.max",
                                  std::to_string(q.quota) + " " + std::to_string(q.period)));
        } else {
            ASSERT_TRUE(writeText(group.path() + "/cpu.cfs_period_us", std::to_string(q.period)));
            ASSERT_TRUE(writeText(group.path() + "/cpu.cfs_quota_us", std::to_string(q.quota)));
        }

        // The child enters the group and runs this program again, which
        // reports the quota and idealThreadCount() of a fresh process
        // through a pipe (see childReported).
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            ::close(fds[0]);
            if (!writeText(group.path() + "/cgroup.procs", std::to_string(::getpid())))
                ::_exit(2);
            ::dup2(fds[1], 1);
            ::setenv(childVariable, "1", 1);
            ::execl("/proc/self/exe", "trelm_test_cpuquota", static_cast<char*>(nullptr));
            ::_exit(3);
        }
        ::close(fds[1]);
        std::string report;
        char buffer[256];
        for (ssize_t got; (got = ::read(fds[0], buffer, sizeof(buffer))) != 0;) {
            if (got > 0)
                report.append(buffer, static_cast<std::size_t>(got));
            else if (errno != EINTR)
                break;
        }
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child did not exit";
        ASSERT_NE(WEXITSTATUS(status), 2) << "the child could not enter " << group.path();
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not run again, or report";
        std::istringstream in(report);
        int quota = -1;
        int ideal = -1;
        in >> quota >> ideal;
        EXPECT_EQ(quota, q.expected) << "report: " << report;
        const int affinity = affinityCount();
        if (affinity > 0) {
            EXPECT_EQ(ideal, std::min(affinity, q.expected)) << "report: " << report;
        }
    }
}

} // namespace
