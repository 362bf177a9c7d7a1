/*
 * Runs the command line parser over tables of argument lists and compares the outcome, the printed
 * texts and the stored values. Rows of the parameterized suite share one body, which hands each
 * row to a new ProgramParser, so nothing a row stores reaches the next. The tests after it call
 * the helpers for program names, edit distance and option words directly; their tables account for
 * much of what the larger rows show. The last two build parsers by hand, one to cover flag
 * clusters and leftover arguments, the other to see bad definitions refused.
 */
#include <lumaris/flags/parser.h>
#include "tests/flags/program-texts.h"

#include <gtest/gtest.h>

#include "tests/flags/fixture.h"
#include "tests/support/param-name.h"

namespace {

using flagstest::commandHelp;
using flagstest::didYouMean;
using flagstest::kExpected;
using flagstest::kSpecify;
using flagstest::kTopHelp;
using flagstest::unknown;

using flags::Outcome;
using flagstest::ProgramParser;

// Reported when a value opens with a double quote but is no complete literal, as `"a` is. A quote
// further in, as in `a"b`, does not start a literal and the value is kept as given.
const std::string kInvalid =
    "invalid argument for flag `-l, --config' (expected string): invalid syntax\n";

// Rows fill this by position, so the member order is part of every table. The two defaulted
// members stand last so that rows without a configuration or a command can stop after err.
struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  std::string out;
  std::string err;
  // Compared for every outcome, failures and help included: `-l a.yaml serve -h` ends in help, yet
  // a.yaml has been stored by then and the row has to name it.
  std::string config = "";
  std::string command = "";
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// The brackets keep blank arguments visible: one empty argument prints as [], an empty list as
// nothing.
void PrintTo(const Case& c, std::ostream* os) {
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    *os << (i == 0 ? "[" : " [") << c.args[i] << "]";
  }
}

class ParseCase : public ::testing::TestWithParam<Case> {};

TEST_P(ParseCase, PrintsAndReports) {
  const Case& c = GetParam();
  ProgramParser p;
  auto got = p.Run(c.args);
  EXPECT_EQ(got.outcome, c.outcome);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.err, c.err);
  EXPECT_EQ(got.config, c.config);
  // A help or failure row makes no claim about the command, so `serve -h` can leave it out.
  if (c.outcome == Outcome::kParsed) {
    EXPECT_EQ(got.command, c.command);
  }
  // Holds for every outcome: a command's own mark is set exactly when the result names that
  // command. For `version serve` only version is marked, the second word being a mere argument.
  EXPECT_EQ(p.serve, got.command == "serve");
  EXPECT_EQ(p.version, got.command == "version");
}

// The first plain word must be a command, and words after a command are not checked. After a
// leading `--` even an exact `serve` is refused, with serve itself as the suggestion. Near misses
// up to two edits away get a suggestion (`sever`), while `vers`, three from both names, gets the
// plain text. An unknown word ends the walk before a later -h or bad flag counts.
INSTANTIATE_TEST_SUITE_P(
    Commands, ParseCase,
    ::testing::Values(Case{{}, Outcome::kFailed, "", kSpecify},
                      Case{{"serve"}, Outcome::kParsed, "", "", "", "serve"},
                      Case{{"version"}, Outcome::kParsed, "", "", "", "version"},
                      Case{{"version", "extra", "words"}, Outcome::kParsed, "", "", "", "version"},
                      Case{{"version", "serve"}, Outcome::kParsed, "", "", "", "version"},
                      Case{
                          {"serve", "--", "-h", "--config"}, Outcome::kParsed, "", "", "", "serve"},
                      Case{{"--"}, Outcome::kFailed, "", kSpecify},
                      Case{{"--", "serve"}, Outcome::kFailed, "", didYouMean("serve", "serve")},
                      Case{{"--", "-h"}, Outcome::kFailed, "", unknown("-h")},
                      Case{{"serv"}, Outcome::kFailed, "", didYouMean("serv", "serve")},
                      Case{{"srve"}, Outcome::kFailed, "", didYouMean("srve", "serve")},
                      Case{{"sever"}, Outcome::kFailed, "", didYouMean("sever", "serve")},
                      Case{{"servee"}, Outcome::kFailed, "", didYouMean("servee", "serve")},
                      Case{{"Serve"}, Outcome::kFailed, "", didYouMean("Serve", "serve")},
                      Case{{"verison"}, Outcome::kFailed, "", didYouMean("verison", "version")},
                      Case{{"versions"}, Outcome::kFailed, "", didYouMean("versions", "version")},
                      Case{{"VERSION"}, Outcome::kFailed, "", unknown("VERSION")},
                      Case{{"vers"}, Outcome::kFailed, "", unknown("vers")},
                      Case{{"help"}, Outcome::kFailed, "", unknown("help")},
                      Case{{"run"}, Outcome::kFailed, "", unknown("run")},
                      Case{{"x"}, Outcome::kFailed, "", unknown("x")},
                      Case{{"-"}, Outcome::kFailed, "", unknown("-")},
                      Case{{""}, Outcome::kFailed, "", unknown("")},
                      Case{{"---x"}, Outcome::kFailed, "", unknown("---x")},
                      Case{{"foo", "-h"}, Outcome::kFailed, "", unknown("foo")},
                      Case{{"foo", "--bogus"}, Outcome::kFailed, "", unknown("foo")}),
    testsupport::ByPrintedForm());

// A help flag ends the walk where it stands, so the rest of `-hx` and a following --bogus go
// unreported. The command read before it picks the text: `-h serve` shows the top help, `serve -h`
// that of serve. Even the empty argument of `--help=` is an argument, and refused.
INSTANTIATE_TEST_SUITE_P(
    Help, ParseCase,
    ::testing::Values(
        Case{{"-h"}, Outcome::kHelp, kTopHelp, ""}, Case{{"--help"}, Outcome::kHelp, kTopHelp, ""},
        Case{{"-h", "serve"}, Outcome::kHelp, kTopHelp, ""},
        Case{{"-h", "--bogus"}, Outcome::kHelp, kTopHelp, ""},
        Case{{"-hx"}, Outcome::kHelp, kTopHelp, ""},
        Case{{"serve", "-h"}, Outcome::kHelp, commandHelp("serve"), ""},
        Case{{"version", "--help"}, Outcome::kHelp, commandHelp("version"), ""},
        Case{{"-l", "a.yaml", "serve", "-h"}, Outcome::kHelp, commandHelp("serve"), "", "a.yaml"},
        Case{{"-h=x"}, Outcome::kFailed, "", "bool flag `-h, --help' cannot have an argument\n"},
        Case{
            {"--help=x"}, Outcome::kFailed, "", "bool flag `-h, --help' cannot have an argument\n"},
        Case{
            {"--help="}, Outcome::kFailed, "", "bool flag `-h, --help' cannot have an argument\n"}),
    testsupport::ByPrintedForm());

// A value may be attached, follow one `=`, or be the next word. Only the first `=` is dropped, so
// `-l==x` stores `=x`. A next word that looks like an option, or is `--`, is refused, but `-` and
// `---x` are taken. The word taken no longer counts as a command: `-l serve version` runs version.
// A repeated flag keeps its last value, and long names must match in full and in case.
INSTANTIATE_TEST_SUITE_P(
    Options, ParseCase,
    ::testing::Values(
        Case{{"--conf", "x", "serve"}, Outcome::kFailed, "", "unknown flag `conf'\n"},
        Case{{"--conf=x", "serve"}, Outcome::kFailed, "", "unknown flag `conf'\n"},
        Case{{"--Config=x", "serve"}, Outcome::kFailed, "", "unknown flag `Config'\n"},
        Case{{"-L", "x", "serve"}, Outcome::kFailed, "", "unknown flag `L'\n"},
        Case{{"serve", "-x"}, Outcome::kFailed, "", "unknown flag `x'\n"},
        Case{{"-\xc3\xa9", "serve"}, Outcome::kFailed, "", "unknown flag `\xc3\xa9'\n"},
        // An overlong form is no character: its first byte is the letter named.
        Case{{"-\xc0\xaf", "serve"}, Outcome::kFailed, "", "unknown flag `\xc0'\n"},
        Case{{"-l"}, Outcome::kFailed, "", kExpected + "\n"},
        Case{{"--config"}, Outcome::kFailed, "", kExpected + "\n"},
        Case{{"serve", "-l"}, Outcome::kFailed, "", kExpected + "\n"},
        Case{{"-l", "-x", "serve"}, Outcome::kFailed, "", kExpected + ", but got option `-x'\n"},
        Case{{"--config", "--help", "serve"},
             Outcome::kFailed,
             "",
             kExpected + ", but got option `--help'\n"},
        Case{{"-l", "--", "serve"},
             Outcome::kFailed,
             "",
             kExpected + ", but got double dash `--'\n"},
        Case{{"--config=", "serve"}, Outcome::kParsed, "", "", "", "serve"},
        Case{{"-l=", "serve"}, Outcome::kParsed, "", "", "", "serve"},
        Case{{"-lcfg.yaml", "serve"}, Outcome::kParsed, "", "", "cfg.yaml", "serve"},
        Case{{"-l=cfg.yaml", "serve"}, Outcome::kParsed, "", "", "cfg.yaml", "serve"},
        Case{{"-l==x", "serve"}, Outcome::kParsed, "", "", "=x", "serve"},
        Case{{"--config=cfg.yaml", "serve"}, Outcome::kParsed, "", "", "cfg.yaml", "serve"},
        Case{{"--config=a=b", "serve"}, Outcome::kParsed, "", "", "a=b", "serve"},
        Case{{"serve", "-l", "cfg.yaml"}, Outcome::kParsed, "", "", "cfg.yaml", "serve"},
        Case{{"serve", "--config", "cfg.yaml"}, Outcome::kParsed, "", "", "cfg.yaml", "serve"},
        Case{
            {"-l", "a.yaml", "-l", "b.yaml", "serve"}, Outcome::kParsed, "", "", "b.yaml", "serve"},
        Case{{"-l", "-", "serve"}, Outcome::kParsed, "", "", "-", "serve"},
        Case{{"-l", "---x", "serve"}, Outcome::kParsed, "", "", "---x", "serve"},
        Case{{"-l", "serve", "version"}, Outcome::kParsed, "", "", "serve", "version"},
        Case{{"-l", "\"a b\"", "serve"}, Outcome::kParsed, "", "", "a b", "serve"},
        Case{{"--config=\"x\\ty\"", "serve"}, Outcome::kParsed, "", "", "x\ty", "serve"},
        Case{{"-l\"\"", "serve"}, Outcome::kParsed, "", "", "", "serve"},
        Case{{"-l", "a\"b", "serve"}, Outcome::kParsed, "", "", "a\"b", "serve"},
        Case{{"-l", "\"", "serve"}, Outcome::kFailed, "", kInvalid},
        Case{{"-l", "\"a", "serve"}, Outcome::kFailed, "", kInvalid},
        Case{{"-l=\"a\\q\"", "serve"}, Outcome::kFailed, "", kInvalid},
        // The first failure ends the walk: the later unknown flag is not reached.
        Case{{"-l", "\"", "--bogus"}, Outcome::kFailed, "", kInvalid},
        Case{{"--bogus", "-l"}, Outcome::kFailed, "", "unknown flag `bogus'\n"}),
    testsupport::ByPrintedForm());

// Trailing slashes go before the last element is taken, so `a//b//` gives b. Nothing but slashes
// gives one slash, and an empty text a dot.
TEST(ProgramName, LastElementOfArgumentZero) {
  struct {
    const char* argv0;
    const char* name;
  } cases[] = {
      {"lumaris", "lumaris"},
      {"/usr/bin/lumaris", "lumaris"},
      {"./build/lumaris", "lumaris"},
      {"a/b/", "b"},
      {"a//b//", "b"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"/x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(flags::ProgramName(c.argv0), c.name) << "argv0 " << c.argv0;
}

// Inserting, deleting or replacing a letter costs one, and letter case counts. Swapped neighbours
// cost two, as in verison against version, since there is no cheaper step for a swap.
TEST(Levenshtein, Distances) {
  struct {
    const char* a;
    const char* b;
    std::size_t d;
  } cases[] = {
      {"", "", 0},
      {"", "serve", 5},
      {"serve", "serve", 0},
      {"serv", "serve", 1},
      {"sever", "serve", 2},
      {"verison", "version", 2},
      {"vers", "serve", 3},
      {"vers", "version", 3},
      {"Serve", "serve", 1},
      {"kitten", "sitting", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flags::Levenshtein(c.a, c.b), c.d) << c.a << " / " << c.b;
    // The distance is symmetric, so the swapped order must agree; this catches code that handles
    // only one of the two lengths being the longer.
    EXPECT_EQ(flags::Levenshtein(c.b, c.a), c.d) << c.b << " / " << c.a;
  }
}

// One or two dashes followed by something other than a dash make an option word; what follows need
// not be a valid name, as `--=` shows.
TEST(IsOptionWord, Classification) {
  struct {
    const char* word;
    bool option;
  } cases[] = {
      {"-l", true},
      {"-lx", true},
      {"--config", true},
      {"--c", true},
      {"--=", true},
      {"-", false},
      {"--", false},
      {"---", false},
      {"---x", false},
      {"x", false},
      {"", false},
      {"x-y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(flags::IsOptionWord(c.word), c.option) << c.word;
}

// A parser with flags of its own and no commands: clusters, flags without short names, and
// plain words kept as arguments.
TEST(GeneralParser, FlagClustersAndArguments) {
  // In a cluster, a flag that takes a value ends the flags: `-bnvalue` sets b and gives n the text
  // `value`. With nothing left in the word, as in `-ban n1`, n takes the next argument.
  struct {
    std::vector<std::string> args;
    Outcome outcome;
    // Expected after failures too: `-az` fails at z with a already set, while `-a=1` is refused
    // before a is set.
    bool a, b;
    std::string name;
    // Compared only for parsed rows. The `--` itself is left out, and the `-a` behind it is kept
    // as a plain word.
    std::vector<std::string> rest;
    std::string err;
  } cases[] = {
      {{"-ab", "x"}, Outcome::kParsed, true, true, "", {"x"}, ""},
      {{"-ban", "n1"}, Outcome::kParsed, true, true, "n1", {}, ""},
      {{"-abn"}, Outcome::kFailed, true, true, "", {}, "expected argument for flag `-n, --name'\n"},
      {{"-bnvalue", "y"}, Outcome::kParsed, false, true, "value", {"y"}, ""},
      {{"-a=1"},
       Outcome::kFailed,
       false,
       false,
       "",
       {},
       "bool flag `-a, --all' cannot have an argument\n"},
      {{"-az"}, Outcome::kFailed, true, false, "", {}, "unknown flag `z'\n"},
      {{"--bare", "p", "--", "-a"}, Outcome::kParsed, false, false, "", {"p", "-a"}, ""},
      {{"--bare=1"},
       Outcome::kFailed,
       false,
       false,
       "",
       {},
       "bool flag `--bare' cannot have an argument\n"},
      {{}, Outcome::kParsed, false, false, "", {}, ""},
  };
  for (const auto& c : cases) {
    // The parser writes through pointers to these, so they are declared before it and outlive it.
    // Being new for each row, they show only what that row set.
    bool a = false, b = false, bare = false;
    std::string name, err;
    flags::Settings s;
    s.programName = "tool";
    // Appends, so a message handed over in several pieces still compares as one text.
    s.err = [&](std::string_view t) { err += t; };
    s.out = [](std::string_view) {};
    flags::Parser p(std::move(s));
    auto& g = p.AddGroup("Tool Options");
    g.AddFlag('a', "all", "All of it", &a);
    g.AddFlag('b', "brief", "Briefly", &b);
    // A zero means no short name, which is why its error text names `--bare' alone.
    g.AddFlag(0, "bare", "Bare", &bare);
    g.AddValue('n', "name", "A name", &name);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.Parse(c.args), c.outcome) << label;
    EXPECT_EQ(a, c.a) << label;
    EXPECT_EQ(b, c.b) << label;
    EXPECT_EQ(name, c.name) << label;
    if (c.outcome == Outcome::kParsed) {
      EXPECT_EQ(p.Rest(), c.rest) << label;
    }
    EXPECT_EQ(err, c.err) << label;
  }
}

// Bad definitions throw std::invalid_argument while the parser is being set up, instead of giving
// an Outcome. A value flag needs a long name even if it has a short one.
TEST(GeneralParser, RejectsMalformedDefinitions) {
  flags::Parser p(flags::Settings{});
  std::string target;
  EXPECT_THROW(p.AddGroup("G").AddValue('x', "", "no long name", &target), std::invalid_argument);
  EXPECT_THROW(p.AddGroup("G").AddValue('x', "name", "no target", nullptr), std::invalid_argument);
  // Has to succeed, so that the same name given again is refused as a duplicate.
  p.AddCommand("one");
  EXPECT_THROW(p.AddCommand("one"), std::invalid_argument);
  EXPECT_THROW(p.AddCommand(""), std::invalid_argument);
}

}  // namespace
