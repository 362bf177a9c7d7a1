/*
 * Answers whether a name is a regular file or a directory, and tidies path names as plain text.
 * Both probes share one stat call and differ only in the mode bits they test, while JoinPath
 * builds a raw string and leaves the tidying to CleanPath.
 */
#include <lumaris/utils/file.h>

#include <sys/stat.h>

#include <vector>

namespace utils {
namespace {
bool statMode(const std::string& name, mode_t& mode) {
  struct stat st {};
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

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t leadingUps = 0;  // ".." elements that a relative name cannot resolve
  while (!path.empty()) {
    std::size_t end = path.find('/');
    std::string_view element = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Only elements past the leading ".." ones can be popped: "../a/.." drops "a" and leaves
      // "..", and one more ".." is then appended, giving "../..". A rooted path drops the surplus
      // instead.
      if (elements.size() > leadingUps) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++leadingUps;
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // With no non-empty part the result is empty, not the "." that CleanPath would return.
  return joined.empty() ? std::string() : CleanPath(joined);
}

}  // namespace utils
