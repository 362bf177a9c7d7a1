/*
 * Checks how the colour decision is made from environment variables and from the text of a kernel
 * version file. Most tests pass DecideColor a lookup over a map and the path of a temporary file,
 * so the outcome does not depend on the machine they run on. The decision has two independent
 * parts, enabled and available, and output is coloured when both hold. Further tests cover the
 * debug trace and the decision held for the whole process.
 */
#include <lumaris/term/detect.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace {

using Env = std::map<std::string, std::string>;

term::Lookup lookupIn(const Env& env) {
  // The map is captured by value, so the lookup stays usable after a temporary map passed by the
  // caller is gone. An unset variable gives nullopt, which differs from one set to an empty text.
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A stand-in for /proc/version with chosen contents.
class ProcVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char dir[] = "/tmp/term-detect-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // rmdir takes only an empty directory, so the files have to go first.
    for (const auto& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string file(const std::string& name, const std::string& contents) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the contents are written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << contents;
    files_.push_back(path);
    return path;
  }
  std::string missing() const { return dir_ + "/missing"; }

  std::string dir_;
  std::vector<std::string> files_;
};

struct Case {
  Env env;
  bool enabled;
  bool available;
};

TEST_F(ProcVersion, DecisionFromTheEnvironment) {
  // This kernel text does not name Microsoft, so the WSL row below stays without colour.
  std::string plain = file("plain", "Linux version 6.1.0 (gcc 12)\n");
  // An empty value counts as unset in these rows, while "0" counts as set: NO_COLOR=0 disables
  // colour and FORCE_COLOR=0 makes it available. NO_COLOR leaves availability as it was. Program
  // names must match exactly, so "Hyper " with a trailing space does not count.
  const Case cases[] = {
      {{}, true, false},
      {{{"TERM", "xterm"}}, true, true},
      {{{"TERM", "dumb"}}, true, true},
      {{{"TERM", ""}}, true, false},
      {{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false, true},
      {{{"TERM", "xterm"}, {"NO_COLOR", ""}}, true, true},
      {{{"NO_COLOR", "0"}}, false, false},
      {{{"COLORTERM", "truecolor"}}, true, true},
      {{{"COLORTERM", ""}}, true, false},
      {{{"FORCE_COLOR", "0"}}, true, true},
      {{{"FORCE_COLOR", ""}}, true, false},
      {{{"TERM_PROGRAM", "Apple_Terminal"}}, true, true},
      {{{"TERM_PROGRAM", "Terminus"}}, true, true},
      {{{"TERM_PROGRAM", "Hyper"}}, true, true},
      {{{"TERM_PROGRAM", "iTerm.app"}}, true, true},
      {{{"TERM_PROGRAM", "iterm.app"}}, true, false},
      {{{"TERM_PROGRAM", "vscode"}}, true, false},
      {{{"TERM_PROGRAM", "Hyper "}}, true, false},
      {{{"TERMINAL_EMULATOR", "JetBrains-JediTerm"}}, true, true},
      {{{"TERMINAL_EMULATOR", "JetBrains"}}, true, false},
      // WSL only counts with a kernel that names Microsoft.
      {{{"WSL_DISTRO_NAME", "Debian"}}, true, false},
      {{{"COLOR_DEBUG_MODE", "on"}}, true, false},
  };
  for (const auto& c : cases) {
    auto d = term::DecideColor(lookupIn(c.env), plain);
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(d.enabled, c.enabled) << label;
    EXPECT_EQ(d.available, c.available) << label;
    EXPECT_EQ(d.Colored(), c.enabled && c.available) << label;
  }
}

TEST_F(ProcVersion, WslNeedsMicrosoftInTheFirst1024Bytes) {
  // The name is nine bytes long: after 1015 others it ends at byte 1024 and is found, after 1016
  // its last letter falls outside. Case matters too, as the lower-case "microsoft" row shows.
  struct {
    std::string procVersion;  // empty: the file does not exist
    bool available;
  } cases[] = {
      {"Linux version 5.15.90.1-microsoft-standard-WSL2", false},
      {"Linux version 4.4.0-19041-Microsoft (Microsoft@Microsoft.com)", true},
      {std::string(1015, 'x').append("Microsoft"), true},
      {std::string(1016, 'x').append("Microsoft"), false},
      {"", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each file a name of its own, since all of them stay in the directory until
    // TearDown.
    std::string path =
        c.procVersion.empty() ? missing() : file("v" + std::to_string(n++), c.procVersion);
    auto d = term::DecideColor(lookupIn({{"WSL_DISTRO_NAME", "Ubuntu"}}), path);
    EXPECT_EQ(d.available, c.available) << c.procVersion.substr(0, 60);
    // An empty distribution name does not count, even where the kernel text names Microsoft.
    auto empty = term::DecideColor(lookupIn({{"WSL_DISTRO_NAME", ""}}), path);
    EXPECT_FALSE(empty.available);
  }
}

TEST(Trace, OnlyWhenDebugModeIsExactlyOn) {
  struct {
    std::optional<std::string> mode;
    bool traced;
  } cases[] = {{std::nullopt, false},
               {"on", true},
               {"ON", false},
               {"1", false},
               {"", false},
               {"on ", false}};
  for (const auto& c : cases) {
    Env env{{"TERM", "xterm"}};
    // For nullopt the key is left out altogether, which is a different case from the row with an
    // empty value.
    if (c.mode) env["COLOR_DEBUG_MODE"] = *c.mode;
    auto d = term::DecideColor(lookupIn(env), "/nonexistent");
    EXPECT_EQ(!d.trace.empty(), c.traced) << c.mode.value_or("(unset)");
    for (const auto& line : d.trace) {
      EXPECT_TRUE(line.starts_with("COLOR_DEBUG: ")) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    // The debug mode changes the trace only, never the decision.
    EXPECT_TRUE(d.Colored());
  }
}

TEST(Trace, EscapesControlBytesOfValues) {
  auto d = term::DecideColor(lookupIn({{"COLOR_DEBUG_MODE", "on"}, {"TERM", "x\x1b[31m\ny"}}),
                             "/nonexistent");
  // Without this check an empty trace would let the loop below pass having tested nothing.
  ASSERT_FALSE(d.trace.empty());
  for (const auto& line : d.trace) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

TEST(ProcessColor, MatchesTheEnvironmentOfThisProcess) {
  auto fresh = term::DecideColor(term::SystemEnvironment);
  EXPECT_EQ(term::ProcessColor().enabled, fresh.enabled);
  EXPECT_EQ(term::ProcessColor().available, fresh.available);
  // Both calls must return a reference to the same object.
  EXPECT_EQ(&term::ProcessColor(), &term::ProcessColor());
}

}  // namespace
