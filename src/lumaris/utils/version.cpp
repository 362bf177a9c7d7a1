#include <lumaris/utils/version.h>

#include <string_view>

// The build defines both texts (src/CMakeLists.txt); only this file depends on them.
#ifndef LUMARIS_VERSION_TEXT
#define LUMARIS_VERSION_TEXT ""
#endif
#ifndef LUMARIS_BUILD_TEXT
#define LUMARIS_BUILD_TEXT ""
#endif

namespace utils {
namespace {
constexpr std::string_view kVersion = LUMARIS_VERSION_TEXT;
constexpr std::string_view kBuild = LUMARIS_BUILD_TEXT;
}  // namespace

std::string GetVersionString() {
  std::string s(kVersion);
  if (!kBuild.empty()) {
    s += '(';
    s += kBuild;
    s += ')';
  }
  return s.empty() ? "snapshot" : s;
}

bool IsSnapshot() { return kVersion.empty() && kBuild.empty(); }

}  // namespace utils
