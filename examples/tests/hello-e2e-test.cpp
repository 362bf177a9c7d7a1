// The hello service as its users meet it: the built binary over loopback, with the daemon's
// chain around its own stage and route, and its visit log written before each answer completes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http-client.h"
#include "tests/support/process.h"

namespace hello {
namespace {

using testsupport::HttpClient;
using testsupport::HttpResponse;

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A POST of /hello with body, of the given type (none when empty).
std::string post(const std::string& type, const std::string& body) {
  std::string head = "POST /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!type.empty()) head += "Content-Type: " + type + "\r\n";
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first line written into the pipe at path (reading waits up to ten seconds for a writer).
std::string readLine(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 50);
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
    // 0 before any writer came, or after it left; -1 (EAGAIN) while it has nothing more.
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  return line;
}

// Lines of text, each without its newline.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

class HelloService : public testing::Test {
 protected:
  // Starts the service in a fresh working directory, where it keeps its visit log.
  void start() {
    testsupport::RunOptions options;
    options.args = {"serve"};
    options.env = testsupport::CleanEnv({{"SERVER_PORT", std::to_string(port_)}});
    options.cwd = dir_.Path();
    service_ = std::make_unique<testsupport::Process>(HELLO_BINARY, options);
    ASSERT_TRUE(service_->WaitForStderr("server listen on address")) << service_->Stderr();
  }
  std::string visitLog() const { return dir_.Path() + "/visits.log"; }
  // The request records of the log, as their console lines.
  std::vector<std::string> requestRecords() {
    std::vector<std::string> out;
    for (const std::string& line : lines(service_->Stderr())) {
      if (line.find("\trequest completed\t") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  testsupport::TempDir dir_{"lumaris-hello"};
  int port_ = testsupport::FreePort();
  std::unique_ptr<testsupport::Process> service_;
};

TEST_F(HelloService, GreetsAndHasWrittenTheVisitWhenTheAnswerCompletes) {
  start();
  HttpClient client(port_);
  ASSERT_TRUE(client.Connected()) << client.Error();
  // On one connection, each answer is read back-to-back with the log: no slack for a late write.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const std::optional<HttpResponse> r = client.RoundTrip(get("/hello"));
    ASSERT_TRUE(r) << client.Error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, "hello, world\n");
    const std::string id = r->Header("X-Quendo-Request-Id");
    ASSERT_EQ(id.size(), 36u);
    const std::vector<std::string> visits = lines(testsupport::ReadFile(visitLog()));
    ASSERT_EQ(visits.size(), static_cast<std::size_t>(i));
    EXPECT_EQ(visits.back(), id + "\t" + client.LocalAddress());
  }
}

TEST_F(HelloService, TheAnswerWaitsForTheVisitLog) {
  // A pipe that nobody reads yet: the visit log's write blocks until the test reads it.
  ASSERT_EQ(::mkfifo(visitLog().c_str(), 0600), 0);
  start();
  HttpClient client(port_);
  ASSERT_TRUE(client.Send(get("/hello")));
  EXPECT_FALSE(client.Read(false, std::chrono::milliseconds(300)))
      << "answered before the visit was written";

  const std::string visit = readLine(visitLog());
  const std::optional<HttpResponse> r = client.Read();
  ASSERT_TRUE(r) << client.Error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(visit, r->Header("X-Quendo-Request-Id") + "\t" + client.LocalAddress() + "\n");
  // The record is written inside the chain, before the wait: its duration leaves the wait out.
  ASSERT_TRUE(service_->WaitForStderr("\"request\": \"/hello\""));
  const std::vector<std::string> records = requestRecords();
  ASSERT_EQ(records.size(), 1u);
  std::smatch latency;
  ASSERT_TRUE(std::regex_search(records[0], latency, std::regex(R"("measure.latency": ([0-9]+))")));
  EXPECT_LT(std::stoll(latency[1]), 300'000'000) << records[0];
}

TEST_F(HelloService, AFailedVisitLogIsLoggedAndTheAnswerStillCompletes) {
  // A directory where the file should be: the open fails.
  ASSERT_EQ(::mkdir(visitLog().c_str(), 0700), 0);
  start();
  HttpClient client(port_);
  const std::optional<HttpResponse> r = client.RoundTrip(get("/hello"));
  ASSERT_TRUE(r) << client.Error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello, world\n");
  EXPECT_TRUE(service_->WaitForStderr("visit log visits.log: Is a directory"))
      << service_->Stderr();
}

// Where the service's stage sits: inside the request log, outside routing; the probe and the
// refused body are answered before it.
TEST_F(HelloService, TheOwnStageRunsInsideTheDaemonsChain) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool timed;   // passed the service's stage
    bool logged;  // passed the request log
  };
  // A logged case last: once its record is in, every earlier one would be.
  const Case cases[] = {
      {"probe", get("/ping"), 200, false, false},
      {"refused body", post("text/plain", "x"), 415, false, false},
      {"route", get("/hello"), 200, true, true},
      {"unknown path", get("/nowhere"), 404, true, true},
      {"other method", post("", ""), 405, true, true},
      {"diagnostics", get("/profiler/pprof/cmdline"), 200, true, true},
  };
  start();
  const std::regex timing(R"(app;dur=[0-9]+\.[0-9]{3})");
  std::vector<std::string> unlogged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port_);
    const std::optional<HttpResponse> r = client.RoundTrip(c.request);
    ASSERT_TRUE(r) << client.Error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("X-Quendo-Request-Id").size(), 36u);
    if (c.timed) {
      EXPECT_TRUE(std::regex_match(r->Header("Server-Timing"), timing))
          << r->Header("Server-Timing");
    } else {
      EXPECT_FALSE(r->HasHeader("Server-Timing"));
    }
    const std::string id = "\"request-id\": \"" + r->Header("X-Quendo-Request-Id") + "\"";
    if (c.logged) {
      EXPECT_TRUE(service_->WaitForStderr(id)) << service_->Stderr();
    } else {
      unlogged.push_back(id);
    }
  }
  for (const std::string& id : unlogged)
    EXPECT_EQ(service_->Stderr().find(id), std::string::npos) << id;
}

TEST_F(HelloService, TheTraceNamesTheOwnStageAndRoute) {
  start();
  auto trace = std::async(std::launch::async, [this] {
    HttpClient client(port_);
    client.Send(get("/profiler/pprof/trace?seconds=1"));
    return client.Read(false, std::chrono::seconds(20));
  });
  // Requests inside the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  HttpClient client(port_);
  ASSERT_TRUE(client.RoundTrip(get("/hello")));
  const std::optional<HttpResponse> r = trace.get();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find(R"("name":"serverTimingMiddleware","cat":"stage")"), std::string::npos);
  EXPECT_NE(r->body.find(R"("name":"/hello")"), std::string::npos);
}

}  // namespace
}  // namespace hello
