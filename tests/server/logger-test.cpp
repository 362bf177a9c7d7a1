/*
 * Checks what the server writes to its log by capturing real output and matching it as text. The
 * set-up and service messages are caught by swapping the process's standard error, the request
 * records by pointing server::logger at a logger on an in-memory capture. The request tests wrap a
 * small handler in server::loggerMiddleware, run it on a recorder and compare the record with what
 * the handler did. Both swaps change state of the whole process, so each has to be put back before
 * the next test.
 */
#include <lumaris/server/logger.h>

#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <lumaris/logging/encode.h>
#include <lumaris/logging/logger.h>
#include <lumaris/server/request-id.h>
#include <lumaris/utils/version.h>
#include "tests/logging/capture.h"
#include "tests/support/recorder.h"

namespace {

using ::testing::HasSubstr;

// Runs body with the standard error stream going to an in-memory file; returns what it got.
std::string withStandardError(const std::function<void()>& body) {
  int file = memfd_create("stderr", 0);
  int saved = dup(2);
  dup2(file, 2);
  body();
  dup2(saved, 2);
  close(saved);
  // A memfd has no name to open it by again, so the text has to be read before its last descriptor
  // is closed.
  std::string text = logtest::ReadAll(file);
  close(file);
  return text;
}

TEST(ServerLogger, SetUpRecordAndServiceMessagesFollowTheBuild) {
  // initLogger runs inside the redirection too, because its own first record is one of the five
  // expected below.
  std::string text = withStandardError([] {
    server::initLogger();
    server::logInfo("server listen on address %s", {":8080"});
    // There is no argument list here, so the percent sign and the %s have to come out exactly as
    // written.
    server::logInfo("100% done, %s unchanged");
    server::logInfo("server quit");
    server::logError("server error %s", {"listen tcp :80: bind: permission denied"});
  });
  // A development stack follows its record on lines of its own and is cut off here; the added
  // newline ends the last record again. A production stack sits inside the JSON with no newline
  // before it, so find gives npos and the whole text is kept.
  std::vector<std::string> got =
      logtest::SplitLines(text.substr(0, text.find("\nserver::logError")) + "\n");
  ASSERT_GE(got.size(), 5u) << text;
  std::smatch m;
  std::string infoCaller;
  if (utils::IsSnapshot()) {
    // Groups: 1 zone, 2 level, 3 caller, 4 message. The zone may be Z or an offset, so the result
    // does not depend on the machine's time zone.
    std::regex shape(
        R"re(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\t(INFO|ERROR)\t(server/logger\.cpp:\d+)\t(.*)$)re");
    std::vector<std::string> messages;
    std::vector<std::string> callers;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(std::regex_match(got[i], m, shape)) << got[i];
      messages.push_back(m[2].str() + " " + m[4].str());
      callers.push_back(m[3]);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "INFO init development logger",
                  "INFO server listen on address :8080",
                  "INFO 100% done, %s unchanged",
                  "INFO server quit",
                  "ERROR server error listen tcp :80: bind: permission denied",
              }));
    // Every info message of the server shares one caller, the error another.
    EXPECT_EQ(callers[1], callers[2]);
    EXPECT_EQ(callers[1], callers[3]);
    EXPECT_NE(callers[0], callers[1]);
    EXPECT_NE(callers[1], callers[4]);
    // The error record's stack follows its line, from the statement in logError outward.
    EXPECT_THAT(text,
                HasSubstr("permission denied\nserver::logError(std::basic_string_view<char, "));
    // The stack has to reach back to the calling statement in this test file, not end inside the
    // logger.
    EXPECT_THAT(text, HasSubstr("\n\t" + std::string(__FILE__) + ":"));
  } else {
    // Group 4 takes part in the match just when a stack trace is present. The loop turns that into
    // " +stack", so the list below also proves that the info records carry none.
    std::regex shape(
        R"re(^\{"level":"(info|error)","ts":[0-9]+\.?[0-9]*,"caller":"(server/logger\.cpp:\d+)","msg":"([^"]*)"(,"stacktrace":"server::logError\(.*)?\}$)re");
    std::vector<std::string> messages;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(std::regex_match(got[i], m, shape)) << got[i];
      messages.push_back(m[1].str() + " " + m[3].str() + (m[4].matched ? " +stack" : ""));
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "info init production logger",
                  "info server listen on address :8080",
                  "info 100% done, %s unchanged",
                  "info server quit",
                  "error server error listen tcp :80: bind: permission denied +stack",
              }));
  }
}

// Points server::logger at a development logger on an in-memory file for one test.
class RequestLog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = server::logger;
    server::logger = &logger_;
  }
  void TearDown() override { server::logger = saved_; }
  std::vector<std::string> Records() const { return out_.Lines(); }

 private:
  // Has to stay above logger_: members are initialised in order of declaration, and logger_ takes
  // its descriptors from this one.
  logtest::Captured out_;
  // Both descriptors name the same capture, so a record lands there whichever of the two the
  // logger picks.
  logging::Logger logger_{logging::Mode::kDevelopment,
                          {out_.fd(), out_.fd(), logging::SystemClock}};
  logging::Logger* saved_ = nullptr;
};

struct Later {
  const char* name;
  std::function<void(http::ResponseWriter&)> before;  // what the later stage does before its write
  const char* body;                                   // nullptr: no body write
  // The status the record must show; 0 when the later stage wrote neither head nor body.
  int logged;
  int sent;  // the status the client's writer got; 0 for none
};

TEST_F(RequestLog, StatusOfTheLaterStages) {
  const Later cases[] = {
      {"body without head", [](http::ResponseWriter&) {}, "hello", 200, 200},
      {"nothing", [](http::ResponseWriter&) {}, nullptr, 0, 0},
      {"head only", [](http::ResponseWriter& w) { w.WriteHeader(204); }, nullptr, 204, 204},
      {"first status wins",
       [](http::ResponseWriter& w) {
         // The second head must change neither the record nor the answer: 404 is logged, and the
         // recorder holds one status, not two.
         w.WriteHeader(404);
         w.WriteHeader(500);
       },
       "gone",
       404,
       404},
  };
  server::RequestUUID id;
  // Gives the bytes 00, 11, 22 up to ff (0x11 * 15 = 0xff), all different, so a byte out of place
  // would show in the identifier's text form.
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(0x11 * i);
  for (const auto& c : cases) {
    http::Handler handler = server::loggerMiddleware(
        [&c](http::ResponseWriter& w, http::Request&) -> http::asio::awaitable<void> {
          c.before(w);
          if (c.body != nullptr) co_await w.Write(c.body);
        });
    testsupport::Recorder w;
    http::Request r = testsupport::MakeRequest("GET", "/profiler/pprof/?debug=1");
    r.context.Set(server::kRequestIDKey, id);
    testsupport::Run(handler, w, r);
    EXPECT_EQ(w.status(), c.sent) << c.name;
    EXPECT_EQ(w.statuses().size(), c.sent == 0 ? 0u : 1u) << c.name;
  }

  std::vector<std::string> records = Records();
  // One record per case, in the order of the table, the case without any answer included. The loop
  // below indexes cases by record, so a wrong count has to stop the test here.
  ASSERT_EQ(records.size(), std::size(cases));
  std::regex shape(
      R"re(^[^\t]+\tINFO\t(server/logger\.cpp:\d+)\trequest completed\t\{"status": (\d+), "request-id": "([^"]*)", "took": "([^"]+)", "measure\.latency": (\d+), "remote": "192\.0\.2\.10:51234", "request": "/profiler/pprof/\?debug=1", "method": "GET"\}$)re");
  std::string caller;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(records[i], m, shape)) << records[i];
    EXPECT_EQ(std::stoi(m[2]), cases[i].logged) << cases[i].name;
    EXPECT_EQ(m[3], "00112233-4455-6677-8899-aabbccddeeff");
    // "took" and "measure.latency" are one measurement in two forms.
    logging::Buffer took;
    // Formatting the integer again has to give the same text as "took".
    logging::AppendDuration(took, std::stoll(m[5]));
    EXPECT_EQ(m[4].str(), took.View());
    if (i == 0) caller = m[1];
    EXPECT_EQ(m[1], caller);
  }
}

TEST_F(RequestLog, RequestWithoutIdentifierAndWithAReplacedRemote) {
  http::Handler handler = server::loggerMiddleware(
      [](http::ResponseWriter& w, http::Request& r) -> http::asio::awaitable<void> {
        r.remoteAddr = "203.0.113.7";  // as the real-IP stage does for a proxied request
        w.WriteHeader(405);
        co_return;
      });
  testsupport::Recorder w;
  http::Request r = testsupport::MakeRequest("DELETE", "/x");
  testsupport::Run(handler, w, r);
  std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), 1u);
  // With no identifier in the request's context the field is still written, as an empty string.
  EXPECT_THAT(
      records[0],
      HasSubstr("\trequest completed\t{\"status\": 405, \"request-id\": \"\", \"took\": \""));
  // The address is the one set inside the handler, so the record must be built from the request
  // after the later stages have run.
  EXPECT_THAT(
      records[0],
      HasSubstr(", \"remote\": \"203.0.113.7\", \"request\": \"/x\", \"method\": \"DELETE\"}"));
}

// A clock that stands still: every request falls into one sampling window.
std::int64_t stoppedClock() { return 1652448476480316900; }

TEST(RequestLogSampling, EveryRequestIsCountedAndTheWrittenOnesAreWhole) {
  logtest::Captured out;
  logging::Logger production(logging::Mode::kProduction, {out.fd(), out.fd(), stoppedClock});
  logging::Logger* saved = server::logger;
  server::logger = &production;
  http::Handler handler = server::loggerMiddleware(
      [](http::ResponseWriter& w, http::Request&) -> http::asio::awaitable<void> {
        w.WriteHeader(204);
        co_return;
      });
  server::RequestUUID id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(0x10 + i);
  // 250 requests pass the 100th and the 200th but not the 300th, which gives 100 + 1 records.
  for (int n = 1; n <= 250; ++n) {
    testsupport::Recorder w;
    http::Request r = testsupport::MakeRequest("GET", "/n/" + std::to_string(n));
    r.context.Set(server::kRequestIDKey, id);
    testsupport::Run(handler, w, r);
  }
  // Restored before the assertions: a failing ASSERT returns from the test, and the global pointer
  // would then outlive the local logger.
  server::logger = saved;
  std::vector<std::string> records = out.Lines();
  // The first 100 requests of the window and the 200th.
  ASSERT_EQ(records.size(), 101u);
  // The stopped clock's 1652448476480316900 nanoseconds appear as seconds, 1652448476.4803169,
  // without the trailing zeros.
  std::regex shape(
      R"re(^\{"level":"info","ts":1652448476\.4803169,"caller":"server/logger\.cpp:\d+","msg":"request completed","status":204,"request-id":"([^"]+)","took":[0-9.]+,"measure\.latency":\d+,"remote":"192\.0\.2\.10:51234","request":"/n/(\d+)","method":"GET"\}$)re");
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(records[i], m, shape)) << records[i];
    EXPECT_EQ(m[1], "10111213-1415-1617-1819-1a1b1c1d1e1f");
    // Records 0 to 99 belong to requests 1 to 100; record 100 belongs to request 200.
    EXPECT_EQ(std::stoi(m[2]), i < 100 ? static_cast<int>(i) + 1 : 200);
  }
}

TEST_F(RequestLog, NoRecordWhenALaterStageThrows) {
  http::Handler handler = server::loggerMiddleware(
      [](http::ResponseWriter& w, http::Request&) -> http::asio::awaitable<void> {
        // A status is set before the throw, so the missing record is due to the exception and not
        // to an unanswered request.
        w.WriteHeader(200);
        throw std::runtime_error("handler failed");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of the awaited task.
        co_return;
      });
  testsupport::Recorder w;
  http::Request r = testsupport::MakeRequest("GET", "/");
  EXPECT_THROW(testsupport::Run(handler, w, r), std::runtime_error);
  EXPECT_TRUE(Records().empty());
}

}  // namespace
