// The built service under what real clients do: many at once that half-close right after their
// request, cut their request short or vanish; a burst under a low descriptor limit; a burst of
// oversized header blocks. Each is judged from outside, by what the process holds afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http-client.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;

// Every byte until the server ends the connection (an end or a reset); false when it did not
// within the timeout.
bool readToEnd(HttpClient& c, std::string& out, std::chrono::milliseconds timeout = 10s) {
  out = c.ReadAll(timeout);
  return c.WaitClosed(0ms);
}

// Runs f(i) for i in [0, n), `width` at a time.
void inParallel(int n, int width, const std::function<void(int)>& f) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < width; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < n; i = next++) f(i);
    });
  }
  for (auto& t : threads) t.join();
}

std::size_t descriptorCount(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

long residentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Waits, polling, until done() holds or the timeout passes; returns whether it holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One service on a free port; with a limit command the shell runs it first (a ulimit).
testsupport::Service startService(const std::string& limitCommand = "") {
  testsupport::ServiceOptions o;
  o.shellFirst = limitCommand;
  return testsupport::Service(o);
}

// The answer to one GET /ping on a connection of its own, or "" when none came.
std::string ping(const testsupport::Service& service) {
  HttpClient c(service.Port());
  std::string got;
  if (!c.Send("GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n") || !readToEnd(c, got))
    return "";
  return got;
}

bool alive(testsupport::Service& service) {
  return ::kill(service.Proc().Pid(), 0) == 0 && service.Proc().Wait(0ms) == -1;
}

// A sanitizer build runs with the sanitizers' allocator, which holds freed memory in quarantine,
// and their runtime, which needs descriptors of its own for its checks: the type check of a
// virtual call opens a pipe to read the object's type, and reports a fault when it cannot. Tests
// of what the process gives back, or of running out of descriptors, judge the production build.
constexpr bool kSanitized = LUMARIS_BINARY_SANITIZED;

bool answeredPing(const std::string& reply) {
  return reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && reply.ends_with("\r\n\r\n.");
}

// Clients that send their last bytes and the end of their stream at once, 200 at a time. The
// server must see every end, whatever came with it: afterwards it holds no more descriptors and
// no more tasks than before.
TEST(ConnectionsE2E, ClientsThatHalfCloseLeaveNothingBehind) {
  testsupport::Service service = startService();
  ASSERT_TRUE(service.WaitReady());
  ASSERT_TRUE(answeredPing(ping(service)));
  const pid_t pid = service.Proc().Pid();
  ASSERT_TRUE(eventually([&] { return descriptorCount(pid) > 0; }));
  std::this_thread::sleep_for(200ms);
  const std::size_t before = descriptorCount(pid);

  struct Kind {
    const char* name;
    std::string bytes;
    bool answered;  // a whole request is answered before the connection ends
  };
  const Kind kinds[] = {
      {"whole request", "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"partial request line", "GET /pi", false},
      {"body cut short",
       "POST /a HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n0123456789",
       false},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::atomic<int> unended{0}, unanswered{0};
    inParallel(600, 200, [&](int) {
      HttpClient c(service.Port());
      if (!c.Send(kind.bytes)) {
        ++unended;
        return;
      }
      c.ShutdownWrite();
      std::string got;
      if (!readToEnd(c, got)) ++unended;
      if (kind.answered && !answeredPing(got)) ++unanswered;
    });
    EXPECT_EQ(unended.load(), 0) << "connections the server never ended";
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_TRUE(eventually([&] { return descriptorCount(pid) <= before; }))
        << descriptorCount(pid) << " descriptors open, " << before << " before";
  }
  std::string tasks;
  HttpClient c(service.Port());
  ASSERT_TRUE(
      c.Send("GET /profiler/pprof/tasks?debug=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(readToEnd(c, tasks));
  EXPECT_NE(tasks.find("tasks profile: total 1\n"), std::string::npos)
      << "only the asking task is left:\n"
      << tasks;
}

// With few descriptors, a burst right after the start takes every one that the process has left.
// The process lives through it and serves every client once the others have left.
TEST(ConnectionsE2E, ABurstUnderALowDescriptorLimitIsServedOnceDescriptorsFree) {
  if (kSanitized)
    GTEST_SKIP() << "the sanitizers' type check needs descriptors that the burst holds";
  // Room for the workers' loops (three descriptors each) and a handful of connections.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  const unsigned limit = std::max(64u, 3 * workers + 24);
  testsupport::Service service = startService("ulimit -n " + std::to_string(limit));
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  std::atomic<int> served{0};
  const int clients = static_cast<int>(limit) - 9;
  inParallel(clients, clients, [&](int) {
    HttpClient c(service.Port());
    std::string got;
    if (c.Send("GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n") &&
        readToEnd(c, got, 60s) && answeredPing(got)) {
      ++served;
    }
  });
  EXPECT_EQ(served.load(), clients);
  EXPECT_TRUE(alive(service)) << service.Stderr();
  EXPECT_TRUE(answeredPing(ping(service)));
  EXPECT_EQ(service.Stderr().find("terminate called"), std::string::npos) << service.Stderr();
}

// Too few descriptors for the workers' loops: a start-up error, before anything listens.
TEST(ConnectionsE2E, TooFewDescriptorsForTheLoopsIsAStartUpError) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime cannot check memory without descriptors";
  testsupport::Service service = startService("ulimit -n 8");
  EXPECT_EQ(service.Proc().Wait(20s), 1) << "the process must end by itself, as a failure";
  EXPECT_NE(service.Stderr().find("server error listen tcp :" + std::to_string(service.Port()) +
                                  ": event loop: too many open files"),
            std::string::npos)
      << service.Stderr();
  EXPECT_FALSE(HttpClient(service.Port(), "127.0.0.1", 0ms).Connected()) << "nothing may listen";
}

// Header blocks over the limit make the input buffers grow; once the burst is over the process
// gives that memory back.
TEST(ConnectionsE2E, MemoryOfAHeaderLimitBurstComesBack) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in quarantine";
  testsupport::Service service = startService();
  ASSERT_TRUE(service.WaitReady());
  ASSERT_TRUE(answeredPing(ping(service)));
  const pid_t pid = service.Proc().Pid();
  const long before = residentKiB(pid);
  const std::string block =
      "GET /a HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2 << 20, 'x') + "\r\n\r\n";
  std::atomic<int> refused{0};
  inParallel(43, 43, [&](int) {
    HttpClient c(service.Port());
    std::string got;
    c.Send(block);
    if (readToEnd(c, got) && got.rfind("HTTP/1.1 431 ", 0) == 0) ++refused;
  });
  EXPECT_EQ(refused.load(), 43);
  const long limitKiB = before + 16 * 1024;
  EXPECT_TRUE(eventually([&] { return residentKiB(pid) <= limitKiB; }, 20s))
      << residentKiB(pid) << " KiB resident, " << before << " KiB before";
}

// A request of many small header fields on connections that stay open: what grew for it goes,
// so each idle connection holds no more than after a small request.
TEST(ConnectionsE2E, AnIdleConnectionKeepsNothingOfALargeRequest) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in quarantine";
  testsupport::Service service = startService();
  ASSERT_TRUE(service.WaitReady());
  const pid_t pid = service.Proc().Pid();
  std::string manyFields = "GET /ping HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 200000; ++i) manyFields += "a:\r\n";
  manyFields += "\r\n";
  ASSERT_TRUE(answeredPing(ping(service)));
  const long before = residentKiB(pid);
  std::vector<HttpClient> open;
  for (int i = 0; i < 20; ++i) {
    open.emplace_back(service.Port());
    auto r = open.back().RoundTrip(manyFields);
    ASSERT_TRUE(r && r->body == ".") << open.back().Error();
  }
  // Twenty connections that kept what one such request grew would hold about 200 MiB.
  const long limitKiB = before + 16 * 1024;
  EXPECT_TRUE(eventually([&] { return residentKiB(pid) <= limitKiB; }, 20s))
      << residentKiB(pid) << " KiB resident with the connections idle, " << before << " KiB before";
}

}  // namespace
