#include <gtest/gtest.h>

#include "tests/flags/fixture.h"
#include "tests/support/param-name.h"

namespace {

using flagstest::ProgramParser;

struct Case {
  std::string mode;
  std::vector<std::string> args;
  std::string out;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "mode " << c.mode << ":";
  for (const auto& a : c.args) *os << " [" << a << "]";
}

class Completion : public ::testing::TestWithParam<Case> {};

TEST_P(Completion, PrintsSortedCandidates) {
  const Case& c = GetParam();
  ProgramParser p(std::map<std::string, std::string>{{"LUMARIS_COMPLETION", c.mode}});
  auto got = p.Run(c.args);
  EXPECT_EQ(got.outcome, flags::Outcome::kCompleted);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.err, "");
  // Completion parses nothing: no value is stored and no command becomes active.
  EXPECT_EQ(got.config, "");
  EXPECT_EQ(got.command, "");
}

const std::string kBoth = "--config\n--help\n";
const std::string kVerboseBoth =
    "--config  # Path to the configuration file\n--help    # Show this help message\n";

INSTANTIATE_TEST_SUITE_P(
    Candidates, Completion,
    ::testing::Values(
        Case{"1", {}, "serve\nversion\n"}, Case{"1", {""}, "serve\nversion\n"},
        Case{"1", {"s"}, "serve\n"}, Case{"1", {"ver"}, "version\n"}, Case{"1", {"x"}, ""},
        Case{"1", {"--c"}, "--config\n"}, Case{"1", {"--h"}, "--help\n"}, Case{"1", {"--"}, kBoth},
        Case{"1", {"--x"}, ""}, Case{"1", {"--config=a"}, ""}, Case{"1", {"--config="}, ""},
        Case{"1", {"--help=x"}, ""}, Case{"1", {"-"}, kBoth}, Case{"1", {"-h"}, "-h\n"},
        Case{"1", {"-xyz"}, "-xyz\n"}, Case{"1", {"-l"}, ""}, Case{"1", {"-lcfg"}, ""},
        Case{"1", {"-l", ""}, ""}, Case{"1", {"-l", "se"}, ""}, Case{"1", {"--config", "se"}, ""},
        Case{"1", {"-l", "a.yaml", "se"}, "serve\n"}, Case{"1", {"-la.yaml", "se"}, "serve\n"},
        Case{"1", {"--config=a.yaml", ""}, "serve\nversion\n"}, Case{"1", {"serve", ""}, ""},
        Case{"1", {"serve", "--c"}, "--config\n"}, Case{"1", {"version", "-"}, kBoth},
        Case{"1", {"--", "se"}, "serve\n"}, Case{"1", {"--", "--c"}, ""},
        Case{"1", {"foo", "se"}, "serve\n"},
        // verbose: descriptions only when there is more than one candidate.
        Case{"verbose", {"-"}, kVerboseBoth}, Case{"verbose", {"--"}, kVerboseBoth},
        Case{"verbose", {"--c"}, "--config\n"}, Case{"verbose", {}, "serve\nversion\n"},
        Case{"Verbose", {"-"}, kBoth}),
    testsupport::ByPrintedForm());

// Set but empty must act like unset, or a blank exported variable would keep commands from
// running.
TEST(Completion, EmptyVariableParsesNormally) {
  ProgramParser p(std::map<std::string, std::string>{{"LUMARIS_COMPLETION", ""}});
  auto got = p.Run({"version"});
  EXPECT_EQ(got.outcome, flags::Outcome::kParsed);
  EXPECT_EQ(got.command, "version");
  EXPECT_EQ(got.out, "");
}

}  // namespace
