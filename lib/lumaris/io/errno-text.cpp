// The text of an errno value, from the system's table of descriptions.
#include <lumaris/io/errno-text.h>

#include <string.h>

namespace io {
namespace {

bool upper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string ErrnoText(int error, FirstLetter first) {
  const char* described = strerrordesc_np(error);
  std::string text = described != nullptr ? described : "Unknown error " + std::to_string(error);
  if (first == FirstLetter::kLower && text.size() >= 2 && upper(text[0]) && !upper(text[1])) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace io
