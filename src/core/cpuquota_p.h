// Internal: the CPU quota of the process's control group, in processors.
#ifndef TRELM_CORE_CPUQUOTA_P_H
#define TRELM_CORE_CPUQUOTA_P_H

#include <string>
#include <string_view>

namespace TrelmPrivate {

// The tightest CPU bandwidth limit on the cgroup path of a process, in whole
// processors: quota / period rounded up, at least 1; 0 when no limit is set
// or none can be read.
//
// `root` is the folder that stands for / (empty for the real one): every
// cgroup file is read below it. `procSelfCgroup` and `mountInfo` are the
// texts of /proc/self/cgroup and /proc/self/mountinfo. The limit is looked
// for in the cgroup v2 hierarchy (cpu.max: "<quota> <period>" or "max
// <period>") and in the v1 hierarchy of the cpu controller
// (cpu.cfs_quota_us, -1 for none, and cpu.cfs_period_us), in the process's
// own cgroup and in each of its parents up to the top of the mount. A file
// that is missing, unreadable or malformed sets no limit at its level.
// Never throws: a failed allocation is treated as no limit.
int cgroupCpuLimit(const std::string& root, std::string_view procSelfCgroup,
                   std::string_view mountInfo) noexcept;

// cgroupCpuLimit() of the calling process, read from /proc/self now.
int readProcessCpuLimit() noexcept;

// readProcessCpuLimit() of the first call, kept for the life of the process:
// a pool size does not follow a quota changed later, and callers that ask
// often read no files.
int processCpuLimit() noexcept;

} // namespace TrelmPrivate

#endif // TRELM_CORE_CPUQUOTA_P_H
