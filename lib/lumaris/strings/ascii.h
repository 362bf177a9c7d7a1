// ASCII case folding, as the protocols' case-insensitive names and tokens want it: only A to Z
// change, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace strings {

constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline void LowerInPlace(std::string& text) {
  for (char& c : text) c = LowerAscii(c);
}

inline std::string Lower(std::string_view text) {
  std::string out(text);
  LowerInPlace(out);
  return out;
}

}  // namespace strings
