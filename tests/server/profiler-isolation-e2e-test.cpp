// What a profile request may not reach: the network (a debug-information server named by the
// environment) and the service's standard error (a library's own lines).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/http-client.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace server {
namespace {

// A loopback listener that answers nobody: whoever connects stays in its queue to be counted.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int Port() const { return port_; }
  int Connections() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

constexpr bool kHeapProfiles =
    !LUMARIS_BINARY_SANITIZED;  // the sanitizers' allocator keeps no samples

TEST(ProfilerIsolation, ProfilesReadNoNetworkAndWriteNothingOfTheirOwn) {
  Listener debuginfod;
  const std::string url = "http://127.0.0.1:" + std::to_string(debuginfod.Port());
  testsupport::ServiceOptions options;
  options.env = {{"DEBUGINFOD_URLS", url}, {"DEBUGINFOD_TIMEOUT", "2"}};
  testsupport::Service service(options);
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  const int port = service.Port();

  std::vector<std::string> targets = {"/profiler/pprof/profile?seconds=1"};
  if (kHeapProfiles) targets.push_back("/profiler/pprof/heap");
  for (const std::string& target : targets) {
    testsupport::HttpClient client(port);
    std::optional<testsupport::HttpResponse> r =
        client.RoundTrip("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(r) << target << ": " << client.Error();
    EXPECT_EQ(r->status, 200) << target << ": " << r->body;
  }
  EXPECT_EQ(debuginfod.Connections(), 0);
  EXPECT_EQ(testsupport::ReadFile("/proc/" + std::to_string(service.Proc().Pid()) + "/maps")
                .find("libdebuginfod"),
            std::string::npos);

  // Every line on standard error is a record of the service's log.
  ASSERT_TRUE(service.Proc().WaitForStderr("/profiler/pprof/profile"));
  std::istringstream lines(service.Stderr());
  for (std::string line; std::getline(lines, line);)
    EXPECT_EQ(line.find("PROFILE:"), std::string::npos) << line;
}

}  // namespace
}  // namespace server
