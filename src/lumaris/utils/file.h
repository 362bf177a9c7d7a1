// File-system probes and path names. The probes obtain the status by following symbolic links,
// and any failure counts as absent; the path operations are lexical and never touch the disk.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace utils {

bool FileExists(const std::string& name);       // a regular file
bool DirectoryExists(const std::string& name);  // a directory

// The shortest equivalent name: repeated and trailing separators dropped, "." elements removed,
// ".." elements resolved against the element before them ("/.." is "/"); "." when empty.
std::string CleanPath(std::string_view path);
// The non-empty parts joined by "/", then cleaned.
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace utils
