// The tasks profile of the running binary takes the stack of every thread; meanwhile the worker
// that serves the request goes on serving its other connections.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http-client.h"
#include "tests/support/service.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;

constexpr char kPing[] = "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n";

// A /ping sent on every connection right behind a tasks request is answered before the tasks
// answer comes, also on the connections of the worker that serves it. Each form is the first
// tasks request of a fresh process, so that reading the debug information keeps it in hand for a
// while.
TEST(ProfilerStallE2E, TheWorkerOfATasksRequestServesItsOtherConnections) {
  // More connections than workers, handed out in turn: every worker has some.
  const int connections = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 1;
  for (const char* target : {"/profiler/pprof/tasks?debug=1",
                             "/profiler/pprof/tasks",
                             "/profiler/pprof/tasks?debug=2"}) {
    SCOPED_TRACE(target);
    testsupport::Service server;
    ASSERT_TRUE(server.WaitReady()) << server.Stderr();
    const int port = server.Port();

    std::vector<std::unique_ptr<HttpClient>> pingers;
    for (int i = 0; i < connections; ++i) {
      pingers.push_back(std::make_unique<HttpClient>(port, "127.0.0.1", 10s));
      const std::optional<testsupport::HttpResponse> r = pingers.back()->RoundTrip(kPing);
      ASSERT_TRUE(r && r->status == 200) << pingers.back()->Error();
    }
    HttpClient tasks(port);
    ASSERT_TRUE(tasks.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::this_thread::sleep_for(5ms);  // the stacks are being taken
    for (auto& p : pingers) ASSERT_TRUE(p->Send(kPing));
    for (auto& p : pingers) {
      const std::optional<testsupport::HttpResponse> r = p->Read();
      ASSERT_TRUE(r && r->status == 200) << p->Error();
    }
    std::optional<testsupport::HttpResponse> answer = tasks.Read(false, 0ms);
    EXPECT_FALSE(answer.has_value()) << "a /ping waited for the tasks request";
    if (!answer) answer = tasks.Read();
    ASSERT_TRUE(answer.has_value()) << tasks.Error();
    EXPECT_EQ(answer->status, 200);
  }
}

}  // namespace
