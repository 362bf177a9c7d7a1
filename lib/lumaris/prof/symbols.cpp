/*
 * Turns the text of an address into a number, and a number into the name of the function there in
 * the running program. Both steps answer nullopt instead of a partial or empty result.
 */
#include <lumaris/prof/symbols.h>

#include <charconv>

#include <lumaris/stack/stack.h>

namespace prof {

std::optional<std::uint64_t> ParseAddress(std::string_view text) {
  int base = 10;
  // A lone "0" takes neither branch and parses as decimal zero.
  if (text.size() > 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        base = 16;
        text.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        text.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        text.remove_prefix(2);
        break;
      default:
        base = 8;
        text.remove_prefix(1);
        break;
    }
  } else if (text.size() == 2 && text[0] == '0') {
    // Too short for a prefix and a digit: "07" gives 7, while "0x" leaves "x", which fails below.
    base = 8;
    text.remove_prefix(1);
  }
  // from_chars would take a sign or stop early: only plain digits, all of them, are an address.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  std::uint64_t value = 0;
  // A value beyond 64 bits sets ec, so it is refused, not wrapped.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> FunctionName(std::uint64_t address) {
  if (address == 0) return std::nullopt;
  std::optional<stack::Function> fn = stack::FunctionAt(static_cast<std::uintptr_t>(address));
  if (!fn || fn->name.empty()) return std::nullopt;
  return fn->name;
}

}  // namespace prof
