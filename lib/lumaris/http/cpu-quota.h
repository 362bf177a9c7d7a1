// The CPUs a cgroup v2 CPU quota allows the process, as container runtimes set it for a CPU
// limit: the server runs no more workers than that.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The CPUs that the text of a cpu.max file ("QUOTA PERIOD", or "max PERIOD" for none) allows,
// rounded up; 0 when it sets no quota or is not such a text.
int CpuQuotaOf(std::string_view cpuMax);

// The smallest quota of the process's cgroup and its ancestors, from the "0::PATH" line of
// procCgroup and the cpu.max files below root; 0 when none sets one or nothing can be read.
int CpuQuota(const std::string& root = "/sys/fs/cgroup",
             const std::string& procCgroup = "/proc/self/cgroup");

}  // namespace http
