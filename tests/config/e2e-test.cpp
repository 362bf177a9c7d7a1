// The configuration through the built binary: a file named with -l read before any command, the
// search order and the environment overlay seen in the port that "serve" listens on. The test
// holds that port itself, so serve logs its listen address, fails to bind and ends at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/config/fixture.h"
#include "tests/support/process.h"

namespace {

using configtest::ScratchDir;
using testsupport::CleanEnv;
using testsupport::RunOptions;
using testsupport::RunResult;

constexpr uid_t kNobody = 65534;

// Keeps a port taken on every address, IPv4 and IPv6, for as long as it lives.
class TakenPort {
 public:
  TakenPort() {
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
      port_ = testsupport::FreePort();
      fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int no = 0;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      address.sin6_port = htons(static_cast<uint16_t>(port_));
      if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          listen(fd_, 1) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  ~TakenPort() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return fd_ >= 0; }
  std::string text() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string block(const std::string& message) { return "ERROR:\n " + message + "\n"; }

// A scratch directory with a working directory "cwd" and a home "home" for the child.
class ConfigE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(port_.held());
    cwd_ = scratch_.mkdir("cwd");
    home_ = scratch_.mkdir("home");
  }

  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    RunOptions options;
    options.args = std::move(args);
    env["HOME"] = home_;
    options.env = CleanEnv(env);
    options.cwd = cwd_;
    options.timeout = std::chrono::seconds(20);
    return testsupport::Run(LUMARIS_BINARY, options);
  }

  // serve listened on the given port text, failed on the taken port and ended with status 1.
  void expectListenedOn(const RunResult& result, const std::string& port) {
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("server listen on address :" + port + "\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("server quit"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }

  void expectFault(const RunResult& result, const std::string& message) {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, block(message));
    EXPECT_EQ(result.err.find("server listen"), std::string::npos) << result.err;
  }

  TakenPort port_;
  ScratchDir scratch_;
  std::string cwd_;
  std::string home_;
};

TEST_F(ConfigE2E, CommandLineFileFaultsBeforeTheCommand) {
  scratch_.write("cwd/types.yaml", "Server:\n  Port: [1]\nPaths: 2\n");
  scratch_.write("cwd/50%s%d.yaml", "Server:\n\tPort: 1\n");
  scratch_.mkdir("cwd/dir.yaml");
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"absent.yaml", "open absent.yaml: no such file or directory"},
      {"dir.yaml", "read dir.yaml: is a directory"},
      {"types.yaml",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string\n  line 3: cannot unmarshal !!int `2` into config.Paths"},
      {"50%s%d.yaml", "yaml: line 2: found character that cannot start any token"},
      {"50%s%d", "open 50%s%d: no such file or directory"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"version", "serve"}) {
      SCOPED_TRACE(c.name + " " + command);
      expectFault(run({"-l", c.name, command}), c.message);
    }
  }
}

TEST_F(ConfigE2E, CommandLineFileIsFinal) {
  scratch_.write("cwd/named.yaml", "Server:\n  Port: " + port_.text() + "\n");
  scratch_.write("cwd/config.yaml", configtest::kBroken);  // no search runs
  RunResult version = run({"-l", "named.yaml", "version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.find("ERROR"), std::string::npos) << version.out;
  expectListenedOn(
      run({"--config", "named.yaml", "serve"}, {{"SERVER_SERVER_PORT", "1"}, {"SERVER_PORT", "2"}}),
      port_.text());
}

TEST_F(ConfigE2E, WorkingDirectoryFileThenOverlay) {
  scratch_.write("cwd/config.yaml", "Server:\n  Port: 1\n");
  scratch_.write("home/lumaris/.config/config.yaml", configtest::kBroken);  // never reached
  expectListenedOn(run({"serve"}, {{"SERVER_PORT", port_.text()}}), port_.text());
}

TEST_F(ConfigE2E, HomeFileThenOverlay) {
  scratch_.write("home/lumaris/.config/config.yaml", "Server:\n  Port: 1\n");
  expectListenedOn(run({"serve"}, {{"SERVER_SERVER_PORT", port_.text()}, {"SERVER_PORT", "1"}}),
                   port_.text());
}

TEST_F(ConfigE2E, HomeFileFaultShowsItWasRead) {
  scratch_.write("home/lumaris/.config/config.yaml", configtest::kBroken);
  expectFault(run({"serve"}, {{"SERVER_PORT", port_.text()}}), configtest::brokenMessage());
}

TEST_F(ConfigE2E, DirectoryNamedConfigIsSkipped) {
  scratch_.mkdir("cwd/config.yaml");
  scratch_.write("home/lumaris/.config/config.yaml", configtest::kBroken);
  expectFault(run({"serve"}, {{"SERVER_PORT", port_.text()}}), configtest::brokenMessage());
  scratch_.write("home/lumaris/.config/config.yaml", "Paths:\n  Web: /w\n");
  expectListenedOn(run({"serve"}, {{"SERVER_PORT", port_.text()}}), port_.text());
}

TEST_F(ConfigE2E, UnreadableFileEndsTheSearch) {
  std::string name = scratch_.write("cwd/config.yaml", "Server:\n  Port: 1\n");
  scratch_.write("home/lumaris/.config/config.yaml", "Server:\n  Port: 1\n");
  for (const std::string& path : {scratch_.path(), cwd_, home_}) chmod(path.c_str(), 0755);
  chmod(name.c_str(), 0);
  RunOptions options;
  options.args = {"serve"};
  options.env = CleanEnv({{"HOME", home_}, {"SERVER_PORT", port_.text()}});
  options.cwd = cwd_;
  options.uid = kNobody;  // root would read the file anyway
  options.timeout = std::chrono::seconds(20);
  // A copy the other user can reach: the build tree may lie below a directory only we may enter.
  const std::string binary = scratch_.path() + "/lumaris";
  std::filesystem::copy_file(LUMARIS_BINARY, binary);
  chmod(binary.c_str(), 0755);
  std::string cwd = std::filesystem::canonical(cwd_).string();
  expectFault(testsupport::Run(binary, options), "open " + cwd + "/config.yaml: permission denied");
}

}  // namespace
