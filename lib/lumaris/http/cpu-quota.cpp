#include <lumaris/http/cpu-quota.h>

#include <charconv>
#include <filesystem>
#include <sstream>

#include <lumaris/io/fd.h>

namespace http {
namespace {

// The file's text; what could be read of it, or nothing, when it cannot be read.
std::string readAll(const std::filesystem::path& file) {
  std::string text;
  io::ReadFile(file, text);
  return text;
}

bool parseCount(std::string_view text, long long& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

}  // namespace

int CpuQuotaOf(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' '))
    cpuMax.remove_suffix(1);
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return 0;
  long long quota = 0, period = 0;
  if (!parseCount(cpuMax.substr(0, space), quota) || !parseCount(cpuMax.substr(space + 1), period))
    return 0;
  const long long cpus = (quota + period - 1) / period;
  return cpus > 1 << 20 ? 0 : static_cast<int>(cpus);
}

int CpuQuota(const std::string& root, const std::string& procCgroup) {
  // cgroup v2 has one line, "0::PATH"; v1 lines carry controller names and have no cpu.max.
  std::istringstream lines(readAll(procCgroup));
  std::string line;
  std::filesystem::path group;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("0::/")) {
      group = std::filesystem::path(line.substr(3)).lexically_normal().relative_path();
      found = true;
    }
  }
  if (!found) return 0;
  // A parent's limit binds its children too.
  const std::filesystem::path top(root);
  std::filesystem::path dir = group.empty() ? top : top / group;
  int smallest = 0;
  for (;;) {
    const int cpus = CpuQuotaOf(readAll(dir / "cpu.max"));
    if (cpus > 0 && (smallest == 0 || cpus < smallest)) smallest = cpus;
    if (dir == top || dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return smallest;
}

}  // namespace http
