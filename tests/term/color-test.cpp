/*
 * Checks that Colorize puts an opening code before a text and a reset after it, and that
 * StripColor removes complete sequences while leaving other escapes alone.
 */
#include <lumaris/term/color.h>

#include <gtest/gtest.h>

namespace {

TEST(Colorize, WrapsTextInTheCodeAndAReset) {
  EXPECT_EQ(term::Colorize("97;41", "ERROR:\n x"), "\x1b[97;41mERROR:\n x\x1b[0m");
  EXPECT_EQ(term::Colorize("1", ""), "\x1b[1m\x1b[0m");
}

TEST(StripColor, RemovesOnlyColourSequences) {
  // Something must stand between the bracket and the closing "m": "\x1b[?25m" is removed, "\x1b[m"
  // stays.
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\x1b[1mbold\x1b[0m", "bold"},
      {"\x1b[97;41mERROR:\n x\x1b[0m", "ERROR:\n x"},
      {"a\x1b[?25mb", "ab"},
      {"\x1b[38;5;196mred", "red"},
      // Not colour sequences: kept as they are.
      {"\x1b[m", "\x1b[m"},
      {"\x1b[1", "\x1b[1"},
      {"\x1b[1K", "\x1b[1K"},
      {"\x1b[1;2", "\x1b[1;2"},
      {"\x1b", "\x1b"},
      {"\x1b]0;title\a", "\x1b]0;title\a"},
      {"[1m", "[1m"},
      {"\x1b\x1b[1mx", "\x1bx"},
      {"100% \x1b[1m%s", "100% %s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(term::StripColor(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
