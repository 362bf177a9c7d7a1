// File-system probes: status obtained by following symbolic links; any failure counts as absent.
#pragma once

#include <string>

namespace utils {

bool FileExists(const std::string& name);       // a regular file
bool DirectoryExists(const std::string& name);  // a directory

}  // namespace utils
