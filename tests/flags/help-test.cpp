#include <gtest/gtest.h>

#include <lumaris/flags/parser.h>
#include "tests/flags/fixture.h"
#include "tests/flags/program-texts.h"
#include "tests/support/param-name.h"

namespace {

using flagstest::serveHelp;
using flagstest::topHelp;

using flagstest::ProgramParser;

struct WidthCase {
  int width;
  std::vector<std::string> args;
  std::string help;
};

void PrintTo(const WidthCase& c, std::ostream* os) {
  *os << c.width << " columns:";
  for (const auto& a : c.args) *os << " " << a;
}

class HelpWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(HelpWidth, WrapsDescriptionsToTheTerminal) {
  ProgramParser p({}, GetParam().width);
  auto got = p.Run(GetParam().args);
  EXPECT_EQ(got.outcome, flags::Outcome::kHelp);
  EXPECT_EQ(got.out, GetParam().help);
  EXPECT_EQ(got.err, "");
}

// The number in each name is the column where descriptions start: "  -l, --config= " is 16
// characters long. In the help of a command they start two columns further right, so the "serve
// -h" rows use the 18 variants.
const std::string kConfig16 = "  -l, --config= Path to the configuration file\n";
const std::string kHelp16 = "  -h, --help    Show this help message\n";
const std::string kConfig18 = "  -l, --config=   Path to the configuration file\n";
const std::string kHelp18 = "  -h, --help      Show this help message\n";
// Wrapped lines carry this padding so that they line up under the start of the description.
const std::string kPad16(16, ' ');
const std::string kPad18(18, ' ');

INSTANTIATE_TEST_SUITE_P(
    Widths, HelpWidth,
    ::testing::Values(
        WidthCase{80, {"-h"}, topHelp(kConfig16, kHelp16)},
        WidthCase{200, {"-h"}, topHelp(kConfig16, kHelp16)},
        // 0 columns (no size known) counts as 80.
        WidthCase{0, {"-h"}, topHelp(kConfig16, kHelp16)},
        WidthCase{46, {"-h"}, topHelp(kConfig16, kHelp16)},
        WidthCase{
            45,
            {"-h"},
            topHelp("  -l, --config= Path to the configuration\n" + kPad16 + "file\n", kHelp16)},
        WidthCase{
            38,
            {"-h"},
            topHelp("  -l, --config= Path to the\n" + kPad16 + "configuration file\n", kHelp16)},
        WidthCase{37,
                  {"-h"},
                  topHelp("  -l, --config= Path to the\n" + kPad16 + "configuration file\n",
                          "  -h, --help    Show this help\n" + kPad16 + "message\n")},
        WidthCase{33,
                  {"-h"},
                  topHelp("  -l, --config= Path to the\n" + kPad16 + "configuration\n" + kPad16 +
                              "file\n",
                          "  -h, --help    Show this help\n" + kPad16 + "message\n")},
        // Never fewer than 10 columns for descriptions; a longer word stands alone on its line.
        WidthCase{
            20,
            {"-h"},
            topHelp("  -l, --config= Path to\n" + kPad16 + "the\n" + kPad16 + "configuration\n" +
                        kPad16 + "file\n",
                    "  -h, --help    Show this\n" + kPad16 + "help\n" + kPad16 + "message\n")},
        WidthCase{
            1,
            {"-h"},
            topHelp("  -l, --config= Path to\n" + kPad16 + "the\n" + kPad16 + "configuration\n" +
                        kPad16 + "file\n",
                    "  -h, --help    Show this\n" + kPad16 + "help\n" + kPad16 + "message\n")},
        WidthCase{80, {"serve", "-h"}, serveHelp(kConfig18, kHelp18)},
        WidthCase{48, {"serve", "-h"}, serveHelp(kConfig18, kHelp18)},
        WidthCase{47,
                  {"serve", "-h"},
                  serveHelp("  -l, --config=   Path to the configuration\n" + kPad18 + "file\n",
                            kHelp18)},
        WidthCase{40,
                  {"serve", "-h"},
                  serveHelp("  -l, --config=   Path to the\n" + kPad18 + "configuration file\n",
                            kHelp18)},
        WidthCase{39,
                  {"serve", "-h"},
                  serveHelp("  -l, --config=   Path to the\n" + kPad18 + "configuration file\n",
                            "  -h, --help      Show this help\n" + kPad18 + "message\n")}),
    testsupport::ByPrintedForm());

TEST(Wrap, BreaksAtTheLastSpaceThatFits) {
  struct {
    std::string text;
    std::size_t width;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 10, {""}},
      {"abc", 10, {"abc"}},
      {"abc def", 7, {"abc def"}},
      {"abc def", 6, {"abc", "def"}},
      {"abc def", 3, {"abc", "def"}},
      {"abcdefgh ij", 4, {"abcdefgh", "ij"}},
      {"ab abcdefgh ij", 4, {"ab", "abcdefgh", "ij"}},
      {"abcdefgh", 4, {"abcdefgh"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(flags::Wrap(c.text, c.width), c.lines) << c.text << " @" << c.width;
}

// Options without a short name or without a description, and an option group without options.
TEST(HelpLayout, GeneralOptionLines) {
  std::string out;
  bool verbose = false;
  std::string level;
  flags::Settings s;
  s.programName = "tool";
  s.out = [&](std::string_view t) { out += t; };
  s.terminalWidth = [] { return 80; };
  flags::Parser p(std::move(s));
  // A group without options must leave no heading, so "Empty" does not appear in the expected
  // text.
  p.AddGroup("Empty");
  auto& g = p.AddGroup("Tool Options");
  g.AddFlag(0, "verbose", "Say more", &verbose);
  g.AddValue('L', "level", "", &level);
  EXPECT_EQ(p.Parse({"--help"}), flags::Outcome::kHelp);
  // One description column serves both groups: "--verbose" ends at column 15 and its text starts
  // at 17, and the "--help" line is padded to match. An option without a short name keeps the
  // space where "-x, " would stand, and one without a description ends right after its name, with
  // no trailing padding.
  EXPECT_EQ(out,
            "Usage:\n"
            "  tool [OPTIONS]\n"
            "\n"
            "Tool Options:\n"
            "      --verbose  Say more\n"
            "  -L, --level=\n"
            "\n"
            "Help Options:\n"
            "  -h, --help     Show this help message\n"
            "\n");
}

}  // namespace
