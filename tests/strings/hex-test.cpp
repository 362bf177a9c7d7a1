#include "lib/strings/hex.h"

#include <gtest/gtest.h>

namespace {

TEST(StringsHex, DigitsReadBackInEitherCase) {
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(strings::HexDigitValue(strings::kLowerHexDigits[v]), v);
    EXPECT_EQ(strings::HexDigitValue(strings::kUpperHexDigits[v]), v);
  }
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', 'x', '\xff'}) EXPECT_EQ(strings::HexDigitValue(c), -1) << c;
}

}  // namespace
