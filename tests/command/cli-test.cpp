// The command line as a user meets it: the built binary with arguments and environment, its two
// output streams and its exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/flags/program-texts.h"
#include "tests/support/param-name.h"
#include "tests/support/process.h"

namespace {

using flagstest::commandHelp;
using flagstest::didYouMean;
using flagstest::kExpected;
using flagstest::kSpecify;
using flagstest::kTopHelp;
using flagstest::unknown;

using testsupport::CleanEnv;
using testsupport::RunOptions;

// A scratch working directory holding a good configuration file and nothing else.
class Workdir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/command-cli-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // The port is a name that no service has, so a `serve` run that reads this file fails to
    // listen and ends instead of staying up.
    write("good.yaml", "Server:\n  Port: \"nosuchservice\"\nPaths:\n  Web: /tmp/\n");
  }
  void TearDown() override {
    // Only names recorded by write are deleted. rmdir refuses a directory that is not empty, so a
    // file created any other way would leave the directory behind.
    for (const auto& f : files_) std::remove((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string& name, const std::string& contents) {
    // The temporary stream is closed at the end of the statement, so the contents are complete
    // before any binary is started.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << contents;
    files_.push_back(name);
  }
  // Builds the run settings for one start of the binary. HOME and the working directory both point
  // at the scratch directory, so "good.yaml" resolves there, "missing.yaml" does not exist, and no
  // configuration of the user running the tests is picked up from the home directory.
  RunOptions options(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.env = CleanEnv(std::move(env));
    // Assigned after CleanEnv, so it replaces a HOME that a test passes in env.
    o.env["HOME"] = dir_;
    o.cwd = dir_;
    o.timeout = std::chrono::seconds(20);
    return o;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// One run and its whole expected result; both streams are compared in full, so an empty string
// demands silence on that stream.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// GoogleTest finds this through the type's namespace, so it must stay beside Case. The brackets
// keep an empty argument visible: {""} prints as [] while {} prints nothing, which tells the two
// cases apart.
void PrintTo(const Case& c, std::ostream* os) {
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    *os << (i == 0 ? "[" : " [") << c.args[i] << "]";
  }
}

// Workdir supplies the scratch directory and WithParamInterface adds GetParam, so plain TEST_F
// tests can share Workdir without a parameter.
class CommandLine : public Workdir, public ::testing::WithParamInterface<Case> {};

TEST_P(CommandLine, PrintsAndExits) {
  const Case& c = GetParam();
  auto r = testsupport::Run(LUMARIS_BINARY, options(c.args));
  // Fatal, because the status and output of a run that was cut off say nothing about the program.
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// Requested help goes to standard output, yet the status is 1. Position decides which text
// appears: `-h serve` stops at the top-level help, `serve -h` shows that of the command. The row
// with missing.yaml shows that help wins over reading the file, since no error block appears.
INSTANTIATE_TEST_SUITE_P(
    Help, CommandLine,
    ::testing::Values(
        Case{{"-h"}, 1, kTopHelp, ""}, Case{{"--help"}, 1, kTopHelp, ""},
        Case{{"-h", "serve"}, 1, kTopHelp, ""},
        Case{{"-l", "missing.yaml", "-h", "version"}, 1, kTopHelp, ""},
        Case{{"serve", "-h"}, 1, commandHelp("serve"), ""},
        Case{{"serve", "--help"}, 1, commandHelp("serve"), ""},
        Case{{"version", "-h"}, 1, commandHelp("version"), ""},
        Case{{"-h=1"}, 1, "", "bool flag `-h, --help' cannot have an argument\n"},
        Case{{"serve", "--help=no"}, 1, "", "bool flag `-h, --help' cannot have an argument\n"}),
    testsupport::ByPrintedForm());

// Near misses get a suggestion, distant words do not: "serv" lacks one letter of "serve" and
// "versions" has one too many, but "vers" is three letters short of "version" and is merely
// unknown. After `--` even the exact word "serve" is not taken as a command, so the suggestion
// repeats the word itself.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandLine,
    ::testing::Values(Case{{}, 1, "", kSpecify}, Case{{"--"}, 1, "", kSpecify},
                      Case{{"-l", "good.yaml"}, 1, "", kSpecify},
                      Case{{"foo", "-h"}, 1, "", unknown("foo")},
                      Case{{"serv"}, 1, "", didYouMean("serv", "serve")},
                      Case{{"srve"}, 1, "", didYouMean("srve", "serve")},
                      Case{{"sever"}, 1, "", didYouMean("sever", "serve")},
                      Case{{"servee"}, 1, "", didYouMean("servee", "serve")},
                      Case{{"Serve"}, 1, "", didYouMean("Serve", "serve")},
                      Case{{"verison"}, 1, "", didYouMean("verison", "version")},
                      Case{{"versions"}, 1, "", didYouMean("versions", "version")},
                      Case{{"vers"}, 1, "", unknown("vers")},
                      Case{{"help"}, 1, "", unknown("help")}, Case{{"run"}, 1, "", unknown("run")},
                      Case{{"x"}, 1, "", unknown("x")}, Case{{"-"}, 1, "", unknown("-")},
                      Case{{""}, 1, "", unknown("")},
                      Case{{"--", "serve"}, 1, "", didYouMean("serve", "serve")},
                      // The unknown command ends the walk: the missing file after it is never read.
                      Case{{"foo", "-l", "missing.yaml"}, 1, "", unknown("foo")}),
    testsupport::ByPrintedForm());

// Long options must be written in full: `--conf` is no short form of `--config`. An option or `--`
// after `-l` is not swallowed as its value. A value that opens with a double quote is read as a
// quoted string, so a lone quote or the unknown escape \q is a syntax error.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    ::testing::Values(
        Case{{"--conf", "x", "serve"}, 1, "", "unknown flag `conf'\n"},
        Case{{"--conf=x", "serve"}, 1, "", "unknown flag `conf'\n"},
        Case{{"-L", "x", "serve"}, 1, "", "unknown flag `L'\n"},
        Case{{"version", "--verbose"}, 1, "", "unknown flag `verbose'\n"},
        Case{{"-l"}, 1, "", kExpected + "\n"}, Case{{"--config"}, 1, "", kExpected + "\n"},
        Case{{"-l", "-x", "serve"}, 1, "", kExpected + ", but got option `-x'\n"},
        Case{{"-l", "--", "serve"}, 1, "", kExpected + ", but got double dash `--'\n"},
        Case{{"-l", "\"", "serve"},
             1,
             "",
             "invalid argument for flag `-l, --config' (expected string): invalid syntax\n"},
        Case{{"--config=\"a\\qb\"", "version"},
             1,
             "",
             "invalid argument for flag `-l, --config' (expected string): invalid syntax\n"}),
    testsupport::ByPrintedForm());

// Every row must end in the same output, so the suite pins which spellings are accepted: value
// attached, after an equals sign, as the next word, or quoted, before or after the command. Extra
// words are ignored, and after `--` even `-h` is just a word. An empty value, as in `--config=`,
// names no file and so causes no error.
INSTANTIATE_TEST_SUITE_P(
    Version, CommandLine,
    ::testing::Values(
        Case{{"version"}, 0, "snapshot\n", ""},
        Case{{"version", "extra", "words"}, 0, "snapshot\n", ""},
        Case{{"version", "serve"}, 0, "snapshot\n", ""},
        Case{{"version", "--", "-h", "--bogus"}, 0, "snapshot\n", ""},
        Case{{"--config=", "version"}, 0, "snapshot\n", ""},
        Case{{"-l=", "version"}, 0, "snapshot\n", ""},
        Case{{"-l", "good.yaml", "version"}, 0, "snapshot\n", ""},
        Case{{"-lgood.yaml", "version"}, 0, "snapshot\n", ""},
        Case{{"-l=good.yaml", "version"}, 0, "snapshot\n", ""},
        Case{{"--config=good.yaml", "version"}, 0, "snapshot\n", ""},
        Case{{"version", "-l", "good.yaml"}, 0, "snapshot\n", ""},
        Case{{"version", "--config", "good.yaml"}, 0, "snapshot\n", ""},
        Case{{"-l", "\"good.yaml\"", "version"}, 0, "snapshot\n", ""},
        // A repeated option replaces the earlier value: the missing file is never read.
        Case{{"-l", "missing.yaml", "-l", "good.yaml", "version"}, 0, "snapshot\n", ""}),
    testsupport::ByPrintedForm());

// Expected on standard output, not standard error. The file name appears after unquoting and
// otherwise unchanged: in the suite below, "100%\x25.yaml" in quotes becomes 100%%.yaml, and both
// percent signs must survive the printing.
const std::string kMissingBlock = "ERROR:\n open missing.yaml: no such file or directory\n";
// The same text in bright white on red. The reset comes before the last newline, so the colour
// does not run into the next line.
const std::string kMissingColored =
    "\x1b[97;41mERROR:\n open missing.yaml: no such file or directory\x1b[0m\n";

// The file named by -l is read before any command runs.
INSTANTIATE_TEST_SUITE_P(
    ConfigurationFile, CommandLine,
    ::testing::Values(
        Case{{"-l", "missing.yaml", "version"}, 1, kMissingBlock, ""},
        Case{{"version", "--config=missing.yaml"}, 1, kMissingBlock, ""},
        Case{{"-l", "good.yaml", "-l", "missing.yaml", "version"}, 1, kMissingBlock, ""},
        Case{{"-l", "missing.yaml", "serve"}, 1, kMissingBlock, ""},
        Case{{"-l", "\"a b\"", "version"}, 1, "ERROR:\n open a b: no such file or directory\n", ""},
        Case{{"-l", "\"100%\\x25.yaml\"", "version"},
             1,
             "ERROR:\n open 100%%.yaml: no such file or directory\n",
             ""}),
    testsupport::ByPrintedForm());

// env is laid over the clean environment. Only standard output varies between cases; the test
// itself fixes the status and the empty error stream.
struct ColorCase {
  std::map<std::string, std::string> env;
  std::string out;
};

// Prints the variables in key order, as the map keeps them. An empty value still shows, so
// NO_COLOR set to nothing reads differently from NO_COLOR left out.
void PrintTo(const ColorCase& c, std::ostream* os) {
  *os << "env:";
  for (const auto& [k, v] : c.env) *os << " " << k << "=" << v;
}

class ErrorBlockColor : public Workdir, public ::testing::WithParamInterface<ColorCase> {};

// A missing file serves as the probe because it always yields an error block. The cases fix the
// precedence: TERM=xterm gives colour and NO_COLOR=1 takes it away, but an empty NO_COLOR does not
// count. FORCE_COLOR=0 still colours, so its presence matters here rather than its value.
TEST_P(ErrorBlockColor, FollowsTheEnvironment) {
  auto r =
      testsupport::Run(LUMARIS_BINARY, options({"-l", "missing.yaml", "version"}, GetParam().env));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_EQ(r.err, "");
}

// Standard output is a pipe here: colour follows the environment, not the kind of stream.
INSTANTIATE_TEST_SUITE_P(
    Environments, ErrorBlockColor,
    ::testing::Values(ColorCase{{}, kMissingBlock}, ColorCase{{{"TERM", "xterm"}}, kMissingColored},
                      ColorCase{{{"TERM", "dumb"}}, kMissingColored},
                      ColorCase{{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, kMissingBlock},
                      ColorCase{{{"TERM", "xterm"}, {"NO_COLOR", ""}}, kMissingColored},
                      ColorCase{{{"FORCE_COLOR", "0"}}, kMissingColored},
                      ColorCase{{{"COLORTERM", "truecolor"}}, kMissingColored},
                      ColorCase{{{"TERM_PROGRAM", "iTerm.app"}}, kMissingColored},
                      ColorCase{{{"TERM_PROGRAM", "xterm"}}, kMissingBlock},
                      ColorCase{{{"TERMINAL_EMULATOR", "JetBrains-JediTerm"}}, kMissingColored}),
    testsupport::ByPrintedForm());

TEST_F(Workdir, ColorDebugTraceComesFirstOnStandardOutput) {
  // One run that succeeds and one that prints the error block, so the trace is seen to precede
  // both kinds of output.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"version"}, {"-l", "missing.yaml", "version"}}) {
    auto r = testsupport::Run(LUMARIS_BINARY,
                              options(args, {{"COLOR_DEBUG_MODE", "on"}, {"TERM", "xterm"}}));
    std::string rest = r.out;
    std::size_t lines = 0;
    // Strips whole trace lines from the front only. A trace line printed later would stay in rest
    // and fail the comparison below, while the wording and number of the lines are left open.
    while (rest.starts_with("COLOR_DEBUG: ")) {
      auto nl = rest.find('\n');
      // Must be fatal: with npos, nl + 1 wraps to 0, erase removes nothing and the loop would
      // never end.
      ASSERT_NE(nl, std::string::npos) << r.out;
      rest.erase(0, nl + 1);
      ++lines;
    }
    EXPECT_GT(lines, 0u) << r.out;
    // The run with a single argument is plain `version`; the other names the missing file.
    EXPECT_EQ(rest, args.size() == 1 ? "snapshot\n" : kMissingColored);
  }
  // Any other value: no trace.
  auto r = testsupport::Run(LUMARIS_BINARY, options({"version"}, {{"COLOR_DEBUG_MODE", "ON"}}));
  // The value is matched by case: "on" switches the trace on, "ON" does not.
  EXPECT_EQ(r.out, "snapshot\n");
}

// Uses a second binary, built with a version and a build number, which prints both where the
// ordinary one prints "snapshot".
TEST_F(Workdir, VersionedBuildPrintsVersionAndBuild) {
  auto r = testsupport::Run(LUMARIS_VERSIONED_BINARY, options({"version"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.4.2(417)\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Workdir, MessagesStayEnglishWhateverTheLocale) {
  for (const char* lang : {"de_DE.UTF-8", "de", "fr_FR.UTF-8", "C"}) {
    // LC_ALL is set as well because it outranks LANG in locale lookup; the failing command below
    // is tried with LANG alone.
    auto help =
        testsupport::Run(LUMARIS_BINARY, options({"-h"}, {{"LANG", lang}, {"LC_ALL", lang}}));
    EXPECT_EQ(help.out, kTopHelp) << lang;
    auto fail = testsupport::Run(LUMARIS_BINARY, options({"serv"}, {{"LANG", lang}}));
    EXPECT_EQ(fail.err, didYouMean("serv", "serve")) << lang;
  }
}

TEST_F(Workdir, ProgramNameIsTheLastElementOfArgumentZero) {
  // Pairs of argument zero and the name expected in the usage line. Trailing slashes are dropped,
  // so "./tools/x/" gives "x"; an empty string gives "." and nothing but slashes gives "/".
  struct {
    std::string argv0;
    std::string name;
  } cases[] = {
      {"lumaris", "lumaris"},
      {"/usr/local/bin/lumd", "lumd"},
      {"./tools/x/", "x"},
      {"", "."},
      {"//", "/"},
  };
  for (const auto& c : cases) {
    RunOptions o = options({"version", "-h"});
    // Changes only what the program is told it is called; the same binary is run each time.
    o.argv0 = c.argv0;
    auto r = testsupport::Run(LUMARIS_BINARY, o);
    EXPECT_EQ(r.status, 1);
    // Only the beginning is compared, since the Help suite already checks the full text.
    EXPECT_TRUE(r.out.starts_with("Usage:\n  " + c.name + " [OPTIONS] version\n"))
        << c.argv0 << "\n"
        << r.out;
  }
}

TEST_F(Workdir, EmptyArgumentVectorIsAnOrdinaryFailure) {
  RunOptions o = options({});
  // The options hold no arguments either, so nothing at all is passed. The outcome must equal that
  // of an ordinary run without a command.
  o.noArgv0 = true;
  auto r = testsupport::Run(LUMARIS_BINARY, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kSpecify);
}

// mode is the value given to LUMARIS_COMPLETION, and the last entry of args is the word being
// completed.
struct CompletionCase {
  std::string mode;
  std::vector<std::string> args;
  std::string out;
};

// The mode has to be part of the text because the same arguments occur under both modes, for
// example {"-"}; without it those cases would print alike.
void PrintTo(const CompletionCase& c, std::ostream* os) {
  *os << "mode " << c.mode << ":";
  for (const auto& a : c.args) *os << " [" << a << "]";
}

class Completion : public Workdir, public ::testing::WithParamInterface<CompletionCase> {};

// While completing, the arguments are only looked at, never carried out, so the status is 0 even
// for `-h` or a missing file.
TEST_P(Completion, PrintsCandidatesAndExitsZero) {
  auto r = testsupport::Run(LUMARIS_BINARY,
                            options(GetParam().args, {{"LUMARIS_COMPLETION", GetParam().mode}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_EQ(r.err, "");
}

// With no word the commands are listed, and "-" lists the long options. "-x" and "-h" come back as
// typed, and an empty word after `serve` or `-l` yields nothing. Verbose mode adds aligned
// descriptions to the two options, but a single match such as `--config` prints bare, as do the
// commands.
INSTANTIATE_TEST_SUITE_P(
    Candidates, Completion,
    ::testing::Values(
        CompletionCase{"1", {}, "serve\nversion\n"}, CompletionCase{"1", {"--c"}, "--config\n"},
        CompletionCase{"1", {"-"}, "--config\n--help\n"}, CompletionCase{"1", {"serve", ""}, ""},
        CompletionCase{"1", {"-l", ""}, ""}, CompletionCase{"1", {"-x"}, "-x\n"},
        // Nothing runs and no file is read while completing.
        CompletionCase{"1", {"-l", "missing.yaml", "ver"}, "version\n"},
        CompletionCase{"1", {"version", "-h"}, "-h\n"},
        CompletionCase{
            "verbose",
            {"-"},
            "--config  # Path to the configuration file\n--help    # Show this help message\n"},
        CompletionCase{"verbose", {"--c"}, "--config\n"},
        CompletionCase{"verbose", {}, "serve\nversion\n"}),
    testsupport::ByPrintedForm());

// Set but empty must act like unset: the command runs and prints its normal output.
TEST_F(Workdir, EmptyCompletionVariableMeansNoCompletion) {
  auto r = testsupport::Run(LUMARIS_BINARY, options({"version"}, {{"LUMARIS_COMPLETION", ""}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "snapshot\n");
}

// serve runs for these forms: with a port name that is no service the listener cannot open, and
// the process ends with status 1 after logging the failure.
TEST_F(Workdir, ServeRunsAndReadsTheNamedFile) {
  // The two port names show which source was used: "nosuchservice" stands only in good.yaml,
  // "nosuchportname" only in SERVER_PORT.
  struct {
    std::vector<std::string> args;
    std::string port;  // the port text the listen line must show
  } cases[] = {
      {{"-l", "good.yaml", "serve"}, "nosuchservice"},
      {{"serve", "--config", "good.yaml"}, "nosuchservice"},
      {{"-l", "missing.yaml", "-l", "good.yaml", "serve"}, "nosuchservice"},
      // No file named: the search finds none here, so the environment gives the port.
      {{"--config=", "serve"}, "nosuchportname"},
      {{"-l=", "serve"}, "nosuchportname"},
      {{"serve", "extra"}, "nosuchportname"},
  };
  for (const auto& c : cases) {
    // The variable is set for every case, so the rows that name good.yaml also prove that the
    // file's port wins over the environment.
    auto r = testsupport::Run(LUMARIS_BINARY, options(c.args, {{"SERVER_PORT", "nosuchportname"}}));
    ASSERT_FALSE(r.timedOut) << c.args[0];
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    // Searched for rather than compared whole, as the log may carry other text around these
    // messages.
    EXPECT_NE(r.err.find("server listen on address :" + c.port), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("server quit"), std::string::npos) << r.err;
  }
}

}  // namespace
