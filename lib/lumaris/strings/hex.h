// Hexadecimal digits, both ways, and code addresses in hex.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace strings {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the low `digits` hexadecimal digits of value, lower case, leading zeros kept.
inline void AppendHexDigits(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kLowerHexDigits[(value >> shift) & 0xf];
}

// Appends "0x" and value in lower-case hex digits, the form code addresses are shown in.
inline void AppendHexAddress(std::string& out, std::uint64_t value) {
  char digits[16];
  out += "0x";
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value, 16).ptr);
}

}  // namespace strings
