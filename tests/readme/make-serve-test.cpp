// `make serve` on the configured tree, run as a user types it: the service answers /ping on the
// port given through SERVER_PORT, and stopping it ends make too.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/http-client.h"
#include "tests/support/process.h"

namespace readme {
namespace {

// The child of parent running the daemon's binary, if it has started yet. make runs the recipe's
// command as its own child; that child is the service to stop, and nothing else.
std::optional<pid_t> daemonChild(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    pid_t pid = 0, ppid = 0;
    std::string comm;
    char state = 0;
    if (!(stat >> pid >> comm >> state >> ppid)) continue;
    if (ppid == parent && comm == "(lumaris)") return pid;
  }
  return std::nullopt;
}

TEST(MakeServe, RunsTheServiceOnTheGivenPortUntilItIsStopped) {
  const testsupport::TempDir homeDir("lumaris-make-serve");
  const std::string& home = homeDir.Path();
  const int port = testsupport::FreePort();
  testsupport::RunOptions options;
  options.args = {"serve"};
  options.env = testsupport::CleanEnv({{"SERVER_PORT", std::to_string(port)}, {"HOME", home}});
  options.cwd = LUMARIS_SOURCE_DIR;
  testsupport::Process make("/usr/bin/make", options);

  // A tree that is built already has nothing left to build: the service is up within seconds.
  ASSERT_TRUE(make.WaitForStderr("server listen on address", std::chrono::seconds(120)))
      << make.Stdout() << make.Stderr();
  testsupport::HttpClient client(port);
  ASSERT_TRUE(client.Connected()) << client.Error();
  std::optional<testsupport::HttpResponse> pong =
      client.RoundTrip("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(pong) << client.Error();
  EXPECT_EQ(pong->status, 200);
  EXPECT_EQ(pong->body, ".");
  EXPECT_NE(make.Stdout().find("build/release/src/lumaris serve"), std::string::npos)
      << make.Stdout();

  std::optional<pid_t> daemon = daemonChild(make.Pid());
  ASSERT_TRUE(daemon) << "no lumaris child of make " << make.Pid();
  ASSERT_EQ(::kill(*daemon, SIGTERM), 0);
  // make reports its command's end and ends itself.
  EXPECT_NE(make.Wait(std::chrono::seconds(10)), -1) << make.Stderr();
}

}  // namespace
}  // namespace readme
