// The commands of docs/testing.md, run by bash as printed from the source directory, each in the
// tree it names: the release tree's suite runs the release commands, the sanitizer tree's the
// others, so `make test` runs them all.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace readme {
namespace {

// The lines of the note's indented code blocks.
std::vector<std::string> commands(const std::string& note) {
  std::vector<std::string> out;
  std::istringstream lines(note);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    ", 0) == 0) out.push_back(line.substr(4));
  }
  return out;
}

// The tree a command runs in ("release", "asan"), from its preset or its path; "" for none.
std::string treeOf(const std::string& command) {
  std::smatch m;
  return std::regex_search(command, m, std::regex(R"((?:--preset |build/)([a-z]+))")) ? m[1].str()
                                                                                      : "";
}

// How many tests a run reports, from ctest's summary or listing or gtest's summary. ctest ends
// with status 0 also when a pattern matches nothing, so the count is what shows a stale name.
int testsReported(const std::string& out) {
  for (const char* summary : {R"(tests passed, 0 tests failed out of (\d+))",
                              R"(Total Tests: (\d+))",
                              R"(\[  PASSED  \] (\d+) tests?\.)"}) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex(summary))) return std::stoi(m[1].str());
  }
  return 0;
}

TEST(TestingNote, EveryCommandOfThisTreeRunsAsPrinted) {
  std::vector<std::string> mine;
  for (const std::string& command :
       commands(testsupport::ReadFile(LUMARIS_SOURCE_DIR "/docs/testing.md"))) {
    EXPECT_NE(treeOf(command), "") << "a command that names no tree: " << command;
    if (treeOf(command) == LUMARIS_TREE) mine.push_back(command);
  }
  ASSERT_FALSE(mine.empty()) << "no command of the note runs in the " LUMARIS_TREE " tree";
  for (const std::string& command : mine) {
    SCOPED_TRACE(command);
    testsupport::RunOptions options;
    options.args = {"-c", command};
    options.env = testsupport::CleanEnv();
    options.cwd = LUMARIS_SOURCE_DIR;
    options.timeout = std::chrono::seconds(120);
    const testsupport::RunResult result = testsupport::Run("/bin/bash", options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // A pattern anchored at both ends names one test.
    if (command.find("$'") != std::string::npos) {
      EXPECT_EQ(testsReported(result.out), 1) << result.out;
    } else {
      EXPECT_GT(testsReported(result.out), 0) << result.out;
    }
  }
}

}  // namespace
}  // namespace readme
