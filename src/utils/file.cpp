/*
 * Tells whether a path names a regular file or a directory, by one stat call per question.
 */
#include "src/utils/file.h"

#include <sys/stat.h>

namespace utils {
namespace {
bool statMode(const std::string& name, mode_t& mode) {
  struct stat st {};
  // On failure mode stays untouched, so callers test the result first.
  if (stat(name.c_str(), &st) != 0) return false;
  mode = st.st_mode;
  return true;
}
}  // namespace

bool FileExists(const std::string& name) {
  mode_t mode = 0;
  return statMode(name, mode) && S_ISREG(mode);
}

bool DirectoryExists(const std::string& name) {
  mode_t mode = 0;
  return statMode(name, mode) && S_ISDIR(mode);
}

}  // namespace utils
