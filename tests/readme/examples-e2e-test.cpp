// Every example of the README that speaks to a running service, taken from README.md itself and
// run by bash exactly as printed, with HOST:PORT filled in: a changed README is tested as it reads.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http-client.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace readme {
namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The code spans of the README that hold HOST:PORT, as a reader copies them: a table cell's
// escaped bar is a bar. A bare address (to open in a browser) becomes a curl of it.
std::vector<std::string> examples(const std::string& readme) {
  std::vector<std::string> out;
  const std::regex span("`([^`]*HOST:PORT[^`]*)`");
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), span);
       it != std::sregex_iterator();
       ++it) {
    std::string text = replaceAll((*it)[1].str(), "\\|", "|");
    if (text == "HOST:PORT") continue;  // the placeholder's own explanation
    if (text.rfind("http://", 0) == 0) text = "curl -sf '" + text + "'";
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

constexpr bool kHeapProfiles =
    !LUMARIS_BINARY_SANITIZED;  // the sanitizers' allocator keeps no samples

class ReadmeExamples : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.WaitReady()) << server_.Stderr(); }

  // Runs one example in bash as a user's shell would, the way the README prints it, in the
  // service's own directory.
  testsupport::RunResult run(const std::string& example) {
    testsupport::RunOptions options;
    options.args = {"-c", replaceAll(example, "HOST:PORT", "127.0.0.1:" + std::to_string(port_))};
    options.env = testsupport::CleanEnv(
        {{"HOME", dir_}, {"GOCACHE", dir_ + "/gocache"}, {"GOPATH", dir_ + "/gopath"}});
    options.cwd = dir_;
    options.timeout = std::chrono::seconds(90);
    return testsupport::Run("/bin/bash", options);
  }

  testsupport::Service server_;
  const std::string& dir_ = server_.Dir();
  const int port_ = server_.Port();
};

int symbolRequests(const std::string& log) {
  int n = 0;
  for (std::size_t at = log.find("/profiler/pprof/symbol"); at != std::string::npos;
       at = log.find("/profiler/pprof/symbol", at + 1))
    ++n;
  return n;
}

TEST_F(ReadmeExamples, EveryOneRunsAsPrinted) {
  const std::vector<std::string> all = examples(testsupport::ReadFile(LUMARIS_README));
  // The README shows each diagnostics route, and a delta profile, by an example.
  std::set<std::string> routes;
  for (const std::string& e : all) {
    std::smatch m;
    if (std::regex_search(e, m, std::regex("/profiler(/pprof/|/)?([a-z]*)")))
      routes.insert(m[2].str());
    if (e.find("seconds=") != std::string::npos && e.find("allocs") != std::string::npos)
      routes.insert("delta");
  }
  for (const char* route : {"",
                            "cmdline",
                            "profile",
                            "trace",
                            "symbol",
                            "heap",
                            "allocs",
                            "tasks",
                            "threadcreate",
                            "mutex",
                            "block",
                            "vars",
                            "delta"})
    EXPECT_TRUE(routes.count(route)) << "no README example for the route \"" << route << "\"";

  for (const std::string& example : all) {
    SCOPED_TRACE(example);
    // Some requests first, so that the profiles hold stacks of the service at work.
    for (int i = 0; i < 20; ++i) {
      testsupport::HttpClient client(port_);
      client.RoundTrip("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    const bool heap =
        example.find("/heap") != std::string::npos || example.find("/allocs") != std::string::npos;
    const int symbolsBefore = symbolRequests(server_.Stderr());
    const testsupport::RunResult result = run(example);
    ASSERT_FALSE(result.timedOut);
    if (heap && !kHeapProfiles) {
      // The tool shows the status only; the text is checked where the routes are.
      EXPECT_NE(result.status, 0);
      EXPECT_NE(result.err.find("server response: 500"), std::string::npos) << result.err;
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_FALSE(result.out.empty() && !std::filesystem::exists(dir_ + "/trace.json"))
        << result.err;
    if (example.rfind("go tool pprof", 0) == 0) {
      // The profile came symbolized: the reader never called back to look a name up.
      EXPECT_EQ(symbolRequests(server_.Stderr()), symbolsBefore) << result.err;
      EXPECT_EQ(result.err.find("symbol"), std::string::npos) << result.err;
      const bool raw = example.find("-raw") != std::string::npos;
      EXPECT_NE(result.out.find(raw ? "Samples:" : "flat%"), std::string::npos) << result.out;
      // Every frame has a name; none is an address alone.
      EXPECT_FALSE(
          std::regex_search(result.out, std::regex("\\s0x[0-9a-f]+\\s*$", std::regex::multiline)))
          << result.out;
    }
  }
  // The trace example left the trace where it was asked to.
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/trace.json").rfind("{\"traceEvents\":", 0), 0u);
}

}  // namespace
}  // namespace readme
