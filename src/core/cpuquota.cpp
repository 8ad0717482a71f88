#include "core/cpuquota_p.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Where a CPU quota is found
//
// A container runtime (or systemd) limits a process's CPU time through the
// cpu controller of its control group: the group may run for `quota`
// microseconds in every `period`, summed over all its threads. More threads
// than quota / period then run in bursts and wait out the rest of each
// period throttled, so a pool should not be larger than that.
//
// /proc/self/cgroup names the process's group in each hierarchy
// ("<id>:<controllers>:<path>"; id 0 with no controllers is cgroup v2), and
// /proc/self/mountinfo says where each hierarchy is mounted and which of its
// groups the mount shows at its top (field 4, the mount's root: "/" unless
// the mount shows a subtree, as in a container without a cgroup namespace).
// The group's folder is the mount point followed by its path below the
// mount's root. A parent's limit binds its children too, so every level from
// the group up to the top of the mount is read and the tightest one wins.

namespace TrelmPrivate {

namespace {

// The whole file at `path`, or false when it cannot be read. Reads until the
// end, as files of /proc come in pieces.
bool readFile(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    std::array<char, 4096> buffer;
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            text.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string_view::npos ? end : end - begin));
        if (end == std::string_view::npos)
            return parts;
        begin = end + 1;
    }
}

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A whole decimal number, nothing before or after it.
template <class Int>
bool parseNumber(std::string_view text, Int& value)
{
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && next == end;
}

// quota / period in whole processors, rounded up and at least 1.
int processorsFor(std::uint64_t quota, std::uint64_t period)
{
    const std::uint64_t whole = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<int>(std::clamp<std::uint64_t>(whole, 1, INT_MAX));
}

// cgroup v2: cpu.max holds "<quota> <period>", or "max <period>" for none.
int limitV2(const std::string& folder)
{
    std::string text;
    if (!readFile(folder + "/cpu.max", text))
        return 0;
    const std::vector<std::string_view> fields = split(trimmed(text), ' ');
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
    if (fields.size() != 2 || !parseNumber(fields[1], period) || period == 0)
        return 0;
    if (fields[0] == "max" || !parseNumber(fields[0], quota) || quota == 0)
        return 0;
    return processorsFor(quota, period);
}

// cgroup v1: cpu.cfs_quota_us, -1 for none, and cpu.cfs_period_us.
int limitV1(const std::string& folder)
{
    std::string text;
    std::int64_t quota = 0;
    if (!readFile(folder + "/cpu.cfs_quota_us", text) || !parseNumber(trimmed(text), quota)
        || quota <= 0)
        return 0;
    std::uint64_t period = 0;
    if (!readFile(folder + "/cpu.cfs_period_us", text) || !parseNumber(trimmed(text), period)
        || period == 0)
        return 0;
    return processorsFor(static_cast<std::uint64_t>(quota), period);
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string unescaped(std::string_view field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()
            && std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                           field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                           [](char c) { return c >= '0' && c <= '7'; })) {
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8
                                             + (field[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

struct Mount
{
    std::string root;  // the group shown at the mount point
    std::string point; // where it is mounted
};

enum class Version { V1Cpu, V2 };

// The mounts of the v2 hierarchy and of the v1 hierarchy that holds the cpu
// controller.
void findMounts(std::string_view mountInfo, std::vector<Mount>& v1, std::vector<Mount>& v2)
{
    for (std::string_view line : split(mountInfo, '\n')) {
        const std::vector<std::string_view> fields = split(line, ' ');
        // id parent major:minor root point options [optional...] - type source super-options
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 6 || dash - fields.begin() < 6 || fields.end() - dash < 4)
            continue;
        const std::string_view type = dash[1];
        Mount mount{unescaped(fields[3]), unescaped(fields[4])};
        if (type == "cgroup2") {
            v2.push_back(std::move(mount));
        } else if (type == "cgroup") {
            const std::vector<std::string_view> options = split(dash[3], ',');
            if (std::find(options.begin(), options.end(), std::string_view("cpu")) != options.end())
                v1.push_back(std::move(mount));
        }
    }
}

// The path of `group` below `mountRoot`, "" for the mount's top; false when
// the group is not below it.
bool pathBelow(std::string_view group, std::string_view mountRoot, std::string& below)
{
    if (mountRoot == "/") {
        below = group;
    } else if (group == mountRoot
               || (group.substr(0, mountRoot.size()) == mountRoot && group.size() > mountRoot.size()
                   && group[mountRoot.size()] == '/')) {
        below = group.substr(mountRoot.size());
    } else {
        return false;
    }
    while (!below.empty() && below.back() == '/')
        below.pop_back();
    return true;
}

// The tightest limit of `group` and its parents up to the top of a mount
// that shows it; 0 for none.
int limitAlong(const std::string& root, std::string_view group, const std::vector<Mount>& mounts,
               Version version)
{
    for (const Mount& mount : mounts) {
        std::string below;
        if (!pathBelow(group, mount.root, below))
            continue;
        std::string top = root + mount.point;
        while (!top.empty() && top.back() == '/')
            top.pop_back();
        int tightest = 0;
        for (;;) {
            const std::string folder = top + below;
            const int limit = version == Version::V2 ? limitV2(folder) : limitV1(folder);
            if (limit > 0 && (tightest == 0 || limit < tightest))
                tightest = limit;
            if (below.empty())
                break;
            below.erase(below.rfind('/'));
        }
        return tightest;
    }
    return 0;
}

} // namespace

int cgroupCpuLimit(const std::string& root, std::string_view procSelfCgroup,
                   std::string_view mountInfo) noexcept
{
    try {
        std::vector<Mount> v1;
        std::vector<Mount> v2;
        findMounts(mountInfo, v1, v2);
        int tightest = 0;
        for (std::string_view line : split(procSelfCgroup, '\n')) {
            // <id>:<controllers>:<path>; the path may itself hold colons.
            const std::size_t first = line.find(':');
            const std::size_t second =
                first == std::string_view::npos ? first : line.find(':', first + 1);
            if (second == std::string_view::npos)
                continue;
            const std::string_view id = line.substr(0, first);
            const std::string_view controllers = line.substr(first + 1, second - first - 1);
            const std::string_view group = line.substr(second + 1);
            if (group.empty() || group.front() != '/')
                continue;
            int limit = 0;
            if (id == "0" && controllers.empty()) {
                limit = limitAlong(root, group, v2, Version::V2);
            } else {
                const std::vector<std::string_view> names = split(controllers, ',');
                if (std::find(names.begin(), names.end(), std::string_view("cpu")) != names.end())
                    limit = limitAlong(root, group, v1, Version::V1Cpu);
            }
            if (limit > 0 && (tightest == 0 || limit < tightest))
                tightest = limit;
        }
        return tightest;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int readProcessCpuLimit() noexcept
{
    try {
        std::string cgroup;
        std::string mountInfo;
        if (!readFile("/proc/self/cgroup", cgroup) || !readFile("/proc/self/mountinfo", mountInfo))
            return 0;
        return cgroupCpuLimit(std::string(), cgroup, mountInfo);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int processCpuLimit() noexcept
{
    // Initialised once, by the first caller; the others wait for it.
    static const int limit = readProcessCpuLimit();
    return limit;
}

} // namespace TrelmPrivate
