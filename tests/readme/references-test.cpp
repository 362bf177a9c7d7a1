// The documents' references to the tree, held against it: every path they cite exists, every
// function they name with its file is in that file, every link leads somewhere, and the lists of
// benchmark scenarios are the scripts' own. A move or a rename that leaves a document behind
// fails here, naming the reference.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace readme {
namespace {

namespace fs = std::filesystem;

const std::string kRoot = LUMARIS_SOURCE_DIR;
const char* const kDocuments[] = {
    "README.md", "docs/architecture.md", "docs/decisions.md", "bench/README.md"};

std::string document(const std::string& name) { return testsupport::ReadFile(kRoot + "/" + name); }

// Group 1 of every match of pattern in text.
std::vector<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1].str());
  return out;
}

// Code spans that name a place in the tree, such as `lib/lumaris/http/server.cpp`.
std::vector<std::string> treePaths(const std::string& text) {
  static const std::regex span(
      "`((?:lib|src|tests|bench|docs|cmake|dist|fuzz|scripts)/[A-Za-z0-9_./-]*)`");
  return matches(text, span);
}

std::vector<std::string> codeSpans(const std::string& text) {
  static const std::regex span("`([^`]+)`");
  return matches(text, span);
}

// Whether a file of the tree holds name (its last component, for Class::member) as a word.
bool defines(const std::string& path, const std::string& name) {
  const std::size_t colon = name.rfind(':');
  const std::string word = colon == std::string::npos ? name : name.substr(colon + 1);
  return std::regex_search(document(path), std::regex("\\b" + word + "\\b"));
}

bool isIdentifier(const std::string& s) {
  return std::regex_match(s, std::regex("[A-Za-z_][A-Za-z0-9_:]*"));
}

TEST(DocumentReferences, EveryCitedPathExists) {
  for (const char* name : kDocuments) {
    for (const std::string& path : treePaths(document(name)))
      EXPECT_TRUE(fs::exists(kRoot + "/" + path))
          << name << " cites " << path << ", which is not in the tree";
  }
}

TEST(DocumentReferences, EveryLinkLeadsToAFile) {
  static const std::regex link("\\]\\(([^)#:]+)\\)");
  for (const char* name : kDocuments) {
    const std::string text = document(name);
    const fs::path dir = fs::path(kRoot + "/" + name).parent_path();
    for (const std::string& target : matches(text, link))
      EXPECT_TRUE(fs::exists(dir / target)) << name << " links to " << target;
  }
  EXPECT_NE(document("README.md").find("(docs/architecture.md)"), std::string::npos)
      << "the README links to the architecture";
}

// "`file` / `function`" in the text, and the rows of the table "| step | file | function |",
// where each function is in one of the row's files.
TEST(DocumentReferences, EveryFunctionIsInItsFile) {
  const std::string text = document("docs/architecture.md");
  int checked = 0;
  static const std::regex pair("`([a-z]+/[A-Za-z0-9_./-]+)`\\s+/\\s+`([A-Za-z_][A-Za-z0-9_:]*)`");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pair); it != std::sregex_iterator();
       ++it) {
    EXPECT_TRUE(defines((*it)[1].str(), (*it)[2].str()))
        << (*it)[1].str() << " has no " << (*it)[2].str();
    ++checked;
  }
  std::istringstream lines(text);
  bool inTable = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "| step | file | function |") inTable = true;
    if (line.empty()) inTable = false;
    if (!inTable) continue;
    std::vector<std::string> cells;
    std::stringstream row(line);
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    // "| a | b | c |" splits into "", a, b, c.
    if (cells.size() != 4 || line.front() != '|') continue;
    const std::vector<std::string> files = treePaths(cells[2]);
    if (files.empty()) continue;
    for (const std::string& name : codeSpans(cells[3])) {
      if (!isIdentifier(name)) continue;
      bool found = false;
      for (const std::string& file : files) found = found || defines(file, name);
      EXPECT_TRUE(found) << "none of the files of \"" << line << "\" has " << name;
      ++checked;
    }
  }
  EXPECT_GT(checked, 20) << "the architecture names its functions by the forms above";
}

// The scenarios a script knows, each of which bench/README.md names.
void expectNamed(const std::string& scenarios, const std::string& script) {
  const std::string readme = document("bench/README.md");
  std::istringstream words(scenarios);
  int n = 0;
  for (std::string word; words >> word; ++n)
    EXPECT_NE(readme.find("`" + word + "`"), std::string::npos)
        << script << " has the scenario " << word;
  EXPECT_GT(n, 5) << script << " listed no scenarios: " << scenarios;
}

TEST(DocumentReferences, BenchmarkScenariosAreTheScripts) {
  testsupport::RunOptions options;
  options.args = {kRoot + "/bench/load/run", "-h"};
  options.env = testsupport::CleanEnv();
  testsupport::RunResult help = testsupport::Run("/bin/bash", options);
  ASSERT_EQ(help.status, 0) << help.err;
  // The usage's last line.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(help.out, m, std::regex("\nScenarios: ([^\n]*)\n$"))) << help.out;
  expectNamed(m[1].str(), "bench/load/run");

  // The stress run names its scenarios when it is given one it does not know, before it starts
  // anything.
  options.args = {kRoot + "/bench/load/stress", "no-such-scenario"};
  testsupport::RunResult stress = testsupport::Run("/usr/bin/python3", options);
  ASSERT_NE(stress.status, 0);
  ASSERT_TRUE(std::regex_search(
      stress.err, m, std::regex("unknown scenario no-such-scenario \\(([^)]*)\\)")))
      << stress.err;
  expectNamed(std::regex_replace(m[1].str(), std::regex(","), " "), "bench/load/stress");
}

}  // namespace
}  // namespace readme
