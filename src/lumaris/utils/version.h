// The version texts that the build supplies, and what follows from them.
#pragma once

#include <string>

namespace utils {

// The version, then "(" build ")" when a build text is set; "snapshot" when both are empty.
std::string GetVersionString();
// True exactly when the build supplied neither a version nor a build text.
bool IsSnapshot();

}  // namespace utils
