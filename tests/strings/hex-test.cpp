/*
 * Checks reading single hex digits and appending addresses as 0x-prefixed lower-case text without
 * padding.
 */
#include <lumaris/strings/hex.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(StringsHex, DigitsReadBackInEitherCase) {
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(strings::HexDigitValue(strings::kLowerHexDigits[v]), v);
    EXPECT_EQ(strings::HexDigitValue(strings::kUpperHexDigits[v]), v);
  }
  // Mostly the neighbours of the valid ranges: '/' and ':' enclose the digits, '@' and 'G' the
  // capitals, '`' and 'g' the small letters.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', 'x', '\xff'})
    EXPECT_EQ(strings::HexDigitValue(c), -1) << c;
}

TEST(StringsHex, AddressesInLowerCaseWithTheirPrefix) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0x0"},
      {0xa, "0xa"},
      {0xdeadBEEF, "0xdeadbeef"},
      {0x7f0012345678, "0x7f0012345678"},
      {~std::uint64_t{0}, "0xffffffffffffffff"},
  };
  for (const auto& [value, text] : cases) {
    // Existing text must survive the append.
    std::string out = "at ";
    strings::AppendHexAddress(out, value);
    EXPECT_EQ(out, std::string("at ") + text);
  }
}

}  // namespace
