/*
 * Wraps text in colour sequences and strips them again in one pass that skips each complete
 * sequence and copies other bytes singly.
 */
#include <lumaris/term/color.h>

namespace term {
namespace {

constexpr char kEscape = '\x1b';

bool isSequenceByte(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }

// Length of the colour sequence starting at text[at], or 0 when none starts there.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  if (text[at] != kEscape || at + 1 >= text.size() || text[at + 1] != '[') return 0;
  std::size_t i = at + 2;
  while (i < text.size() && isSequenceByte(text[i])) ++i;
  // At least one parameter byte is required, so ESC "[m" yields 0 and stays in the text.
  if (i == at + 2 || i >= text.size() || text[i] != 'm') return 0;
  return i + 1 - at;
}

}  // namespace

std::string Colorize(std::string_view code, std::string_view text) {
  std::string out;
  // The 7 is ESC, "[" and "m" around the code, plus the four-byte reset.
  out.reserve(text.size() + code.size() + 7);
  out += kEscape;
  out += '[';
  out += code;
  out += 'm';
  out += text;
  out += kEscape;
  out += "[0m";
  return out;
}

std::string StripColor(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = sequenceLength(text, i); n > 0) {
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace term
