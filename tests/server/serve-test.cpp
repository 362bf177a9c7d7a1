// The service run end to end: the built binaries serve over loopback and log in their form.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/service-client.h"
#include "tests/support/log-records.h"
#include "tests/support/param-name.h"
#include "tests/support/service.h"

namespace {

using servicetest::Connection;
using servicetest::Request;
using servicetest::Response;
using testsupport::ParseRecords;
using testsupport::Record;
using testsupport::RequestRecords;
using testsupport::Service;
using testsupport::TempDir;

// One of the two binaries under test, together with the log format its output has to be parsed in.
struct Build {
  const char* name;
  const char* binary;
  bool json;  // the versioned build logs JSON lines
};

// The order matters: the concurrency test takes entry 0 for its console lines, and the sampling
// test takes entry 1 for its thinned JSON records.
const Build kBuilds[] = {
    {"snapshot", LUMARIS_BINARY, false},
    {"versioned", LUMARIS_VERSIONED_BINARY, true},
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const Build& build, std::ostream* os) { *os << build.name; }

// The service of one build, on a free port unless port names one.
testsupport::ServiceOptions serviceOf(const Build& build,
                                      std::optional<std::string> port = std::nullopt) {
  // A missing port and an empty one differ: without a value the service gets a free port, while an
  // empty text is passed on and leaves the choice to the system.
  testsupport::ServiceOptions o;
  o.binary = build.binary;
  o.port = std::move(port);
  return o;
}

// Starts one service per test, so the log a test reads begins with its own run.
class ServeTest : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    service_ = std::make_unique<Service>(serviceOf(GetParam()));
    port_ = service_->Port();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can rely on a service
    // that answers.
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
  }

  // Both readers parse the whole of standard error again on each call, so their results grow
  // during a test; recordsBetween cuts out the part that matters.
  std::vector<Record> allRecords() { return ParseRecords(service_->Stderr(), GetParam().json); }
  std::vector<Record> requestRecords() {
    return RequestRecords(service_->Stderr(), GetParam().json);
  }
  // Sends a request that every later check can wait for: its record closes a batch.
  void mark(const std::string& target) {
    // Uses a connection of its own, so it works even after the test's connection has ended. The
    // target must not occur earlier in the log, since the wait looks for its text anywhere on
    // standard error.
    Connection c(port_);
    EXPECT_EQ(c.RoundTrip(Request("GET", target)).status, 404);
    EXPECT_TRUE(service_->Proc().WaitForStderr(target)) << service_->Stderr();
  }

  // The request records written since the marker before, up to and without the marker after.
  std::vector<Record> recordsBetween(const std::string& before, const std::string& after) {
    // An empty first marker means from the start of the run. The markers themselves are left out,
    // and reading stops at the second one, so later records cannot disturb a count.
    std::vector<Record> out;
    bool inside = before.empty();
    for (auto& r : requestRecords()) {
      const std::string* target = r.Field("request");
      if (target && *target == before) {
        inside = true;
        continue;
      }
      if (target && *target == after) break;
      if (inside) out.push_back(std::move(r));
    }
    return out;
  }

  int port_ = 0;
  std::unique_ptr<Service> service_;
};

// Parses a console duration text ("1.5ms", "850ns", "12.5µs", "1m30s") to nanoseconds.
long long parseDuration(const std::string& text) {
  // Adds up pairs of number and unit: "1m30s" gives 60e9 + 30e9 = 90000000000. A text that starts
  // with a letter makes stold throw, because there are no digits to convert.
  long double total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
      ++i;
    long double value = std::stold(text.substr(start, i - start));
    std::size_t unitStart = i;
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // The unit is everything up to the next digit, which keeps the two UTF-8 bytes of the micro
    // sign together.
    std::string unit = text.substr(unitStart, i - unitStart);
    if (unit == "ns") total += value;
    else if (unit == "\u00b5s") total += value * 1e3L;
    else if (unit == "ms") total += value * 1e6L;
    else if (unit == "s") total += value * 1e9L;
    else if (unit == "m") total += value * 60e9L;
    else if (unit == "h") total += value * 3600e9L;
    else ADD_FAILURE() << "unknown unit '" << unit << "' in " << text;
  }
  // Decimal fractions are not exact in binary, so a product may land just below the whole number;
  // adding a half before the cut rounds to the nearest nanosecond. This holds for values of zero
  // and above.
  return static_cast<long long>(total + 0.5L);
}

TEST_P(ServeTest, StartsWithTheSetUpRecordThenTheListenLine) {
  const auto records = allRecords();
  // Guards the two indexed reads below; a fatal check is needed, since an expectation would go on
  // and read past the end.
  ASSERT_GE(records.size(), 2u);
  const std::string mode = GetParam().json ? "production" : "development";
  EXPECT_EQ(records[0].msg, "init " + mode + " logger");
  EXPECT_EQ(records[1].msg, "server listen on address :" + std::to_string(port_));
  for (const auto& r : {records[0], records[1]}) {
    EXPECT_EQ(r.level, GetParam().json ? "info" : "INFO");
    EXPECT_TRUE(r.fields.empty());
    EXPECT_TRUE(r.stack.empty()) << "an info record carries no stack";
  }
}

TEST_P(ServeTest, ARequestRecordCarriesItsSevenFieldsAndTheIdentifierOfTheResponse) {
  Connection c(port_);
  // The query and its %20 show that the log has the target as it was sent, not decoded.
  const Response resp = c.RoundTrip(Request("GET", "/nothing/here?q=1&r=%20x"));
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "404 page not found\n");
  EXPECT_EQ(resp.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  const std::string id = resp.Header("X-Quendo-Request-Id").value_or("");
  ASSERT_EQ(id.size(), 36u);
  // The identifier in the response is also the text to wait for: once it shows up on standard
  // error, the record of this request has arrived.
  ASSERT_TRUE(service_->Proc().WaitForStderr(id)) << service_->Stderr();

  const auto records = requestRecords();
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  EXPECT_EQ(r.level, GetParam().json ? "info" : "INFO");
  // Compares the names with their order, so a moved field fails as well as a missing one.
  EXPECT_EQ(r.Keys(),
            (std::vector<std::string>{
                "status", "request-id", "took", "measure.latency", "remote", "request", "method"}));
  EXPECT_EQ(*r.Field("status"), "404");
  EXPECT_FALSE(r.IsString("status"));
  EXPECT_EQ(*r.Field("request-id"), id);
  // With no forwarding header the logged remote is the client's own end of the connection, address
  // and port.
  EXPECT_EQ(*r.Field("remote"), c.LocalAddress());
  EXPECT_EQ(*r.Field("request"), "/nothing/here?q=1&r=%20x");
  EXPECT_EQ(*r.Field("method"), "GET");
  EXPECT_FALSE(r.IsString("measure.latency"));
  const long long latency = std::stoll(*r.Field("measure.latency"));
  EXPECT_GT(latency, 0);
  // "took" is the same measurement: duration text in the console form, seconds in JSON.
  EXPECT_EQ(r.IsString("took"), !GetParam().json);
  if (GetParam().json) {
    // Seconds as a decimal number times 1e9 may be off by a fraction after the conversion to
    // double, so one nanosecond of difference is accepted.
    EXPECT_NEAR(std::stod(*r.Field("took")) * 1e9, static_cast<double>(latency), 1.0);
    // A short time such as 85 microseconds is easily printed as 8.5e-05; the log has to write it
    // out in decimals.
    EXPECT_EQ(r.Field("took")->find('e'), std::string::npos) << "no exponent: " << *r.Field("took");
  } else {
    EXPECT_EQ(parseDuration(*r.Field("took")), latency) << *r.Field("took");
  }
}

TEST_P(ServeTest, EveryChainAnswerCarriesAFreshIdentifierAndAClientValueIsNotEchoed) {
  // Covers different ends of the chain: the probe, a body refused for its type, router answers
  // with 404 and with 405. Two requests bring their own identifier, one of them a well-formed UUID
  // and one in lower-case header spelling, and neither may come back.
  const std::vector<std::string> requests = {
      Request("GET", "/ping"),
      Request("POST", "/", {"Content-Type: text/plain"}, "body"),
      Request("GET", "/unknown", {"X-Quendo-Request-Id: 3f2a9c4e-1b7d-4c8e-9a05-6d2e8b1f7c30"}),
      Request("GET", "/unknown", {"x-quendo-request-id: client-chosen"}),
      Request("PROPFIND", "/"),
  };
  std::set<std::string> ids;
  Connection c(port_);
  for (const auto& req : requests) {
    SCOPED_TRACE(req);
    const Response resp = c.RoundTrip(req);
    int count = 0;
    // The loop counts instead of looking the header up, because a lookup would not reveal a second
    // header of the same name.
    for (const auto& [name, value] : resp.headers) count += name == "X-Quendo-Request-Id";
    EXPECT_EQ(count, 1) << "exactly one identifier header";
    const std::string id = resp.Header("X-Quendo-Request-Id").value_or("");
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    EXPECT_NE(id, "3f2a9c4e-1b7d-4c8e-9a05-6d2e8b1f7c30");
    EXPECT_TRUE(ids.insert(id).second) << "repeated " << id;
  }
  // The client's value must not reach the log either, in a record or in any other line.
  EXPECT_EQ(service_->Stderr().find("client-chosen"), std::string::npos);
}

TEST_P(ServeTest, TheProbeAnswersWithoutARecord) {
  struct Case {
    const char* method;
    const char* target;
  };
  // The path matches in any letter case, and a query does not matter; HEAD is answered like GET
  // but without the body.
  const Case cases[] = {
      {"GET", "/ping"}, {"HEAD", "/ping"}, {"GET", "/PING"}, {"GET", "/Ping?x=1"}};
  Connection c(port_);
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    const bool head = std::string(k.method) == "HEAD";
    // The reader has to be told about HEAD, whose answer may announce a length that no body
    // follows.
    const Response resp = c.RoundTrip(Request(k.method, k.target), head);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.Header("Content-Type").value_or(""), "text/plain");
    EXPECT_EQ(resp.body, head ? "" : ".");
    EXPECT_FALSE(resp.Header("Content-Encoding").has_value());
    EXPECT_TRUE(resp.Header("X-Quendo-Request-Id").has_value());
  }
  // To show that nothing was logged, the test needs a later record to wait for: records are
  // written in order, so a probe's record would stand before the marker's.
  mark("/after-probes");
  EXPECT_TRUE(recordsBetween("", "/after-probes").empty()) << service_->Stderr();
}

TEST_P(ServeTest, AnswersOfTheRouterAreLoggedWithTheirStatusAndMethod) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // Near misses of the probe and the profiler are ordinary 404s: another method, a trailing slash,
  // one more letter. Methods are matched by case, so "get" is as unknown as PROPFIND and gets an
  // empty 405, even on the probe's path and under /profiler/.
  const Case cases[] = {
      {"POST", "/ping", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/ping/", 404, "404 page not found\n"},
      {"GET", "/profilers", 404, "404 page not found\n"},
      {"PROPFIND", "/", 405, ""},
      {"get", "/ping", 405, ""},
      {"PROPFIND", "/profiler/", 405, ""},
  };
  Connection c(port_);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    const Response resp = c.RoundTrip(Request(k.method, k.target));
    EXPECT_EQ(resp.status, k.status);
    EXPECT_EQ(resp.body, k.body);
    if (k.status == 405) {
      EXPECT_FALSE(resp.Header("Content-Type").has_value());
    }
  }
  mark("/after-router");
  const auto records = recordsBetween("", "/after-router");
  // Must be fatal, since the loop below indexes cases by record. The requests went one after
  // another, so record i belongs to case i.
  ASSERT_EQ(records.size(), std::size(cases)) << service_->Stderr();
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(*records[i].Field("method"), cases[i].method);
    EXPECT_EQ(*records[i].Field("request"), cases[i].target);
    EXPECT_EQ(*records[i].Field("status"), std::to_string(cases[i].status));
  }
}

TEST_P(ServeTest, TheAllowListPassesJsonAndHtmlBodiesAndRefusesOthersUnlogged) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    bool passes;
  };
  // The type is compared without regard to case and without the blanks around the header value,
  // but a blank before the semicolon makes it another type. A prefix is not enough, so
  // application/jsonp is refused. A body of length zero passes with any type, while a chunked body
  // is judged by its type.
  const Case cases[] = {
      {"json with charset", {"Content-Type: application/json; charset=utf-8"}, "{}", true},
      {"html in capitals", {"Content-Type: Text/HTML"}, "<p>", true},
      {"blanks around the type", {"Content-Type:   application/json  "}, "{}", true},
      {"plain text", {"Content-Type: text/plain"}, "x", false},
      {"no content type", {}, "x", false},
      {"blank before the semicolon",
       {"Content-Type: application/json ; charset=utf-8"},
       "{}",
       false},
      {"a listed type as a prefix only", {"Content-Type: application/jsonp"}, "{}", false},
      {"zero length, any type", {"Content-Type: text/plain", "Content-Length: 0"}, "", true},
      {"chunked plain text",
       {"Content-Type: text/plain", "Transfer-Encoding: chunked"},
       "1\r\nx\r\n0\r\n\r\n",
       false},
      {"chunked json",
       {"Content-Type: application/json", "Transfer-Encoding: chunked"},
       "2\r\n{}\r\n0\r\n\r\n",
       true},
  };
  std::vector<std::string> passedIds;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c(port_);  // a refused body may be left unread: one connection per case
    const Response resp = c.RoundTrip(Request("POST", "/upload", k.headers, k.body));
    // There is no route for /upload, so 404 means that the request got through the filter to the
    // router, and 415 that it was stopped before.
    EXPECT_EQ(resp.status, k.passes ? 404 : 415);
    EXPECT_TRUE(resp.Header("X-Quendo-Request-Id").has_value());
    if (!k.passes) {
      EXPECT_EQ(resp.body, "");
      EXPECT_FALSE(resp.Header("Content-Type").has_value());
    } else {
      passedIds.push_back(resp.Header("X-Quendo-Request-Id").value_or(""));
    }
  }
  mark("/after-uploads");
  const auto records = recordsBetween("", "/after-uploads");
  std::vector<std::string> loggedIds;
  for (const auto& r : records) loggedIds.push_back(*r.Field("request-id"));
  // Comparing the lists of identifiers checks three things at once: the refused requests left no
  // record, the passed ones left one each, and they stand in the order sent.
  EXPECT_EQ(loggedIds, passedIds) << "only the passed bodies are logged";
}

TEST_P(ServeTest, ForwardingHeadersFromALoopbackPeerSetTheLoggedRemote) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string remote;  // empty: the connection's own address
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"first of two forwarded", {"X-Forwarded-For: 203.0.113.7, 10.0.0.1"}, "203.0.113.7"},
      {"true client ip wins",
       {"X-Forwarded-For: 203.0.113.7, 10.0.0.1", "True-Client-IP: 198.51.100.2"},
       "198.51.100.2"},
      {"real ip before forwarded",
       {"X-Forwarded-For: 203.0.113.7", "x-real-ip: 192.0.2.44"},
       "192.0.2.44"},
      {"bare comma keeps the whole value",
       {"X-Forwarded-For: 203.0.113.7,10.0.0.1"},
       "203.0.113.7,10.0.0.1"},
  };
  Connection c(port_);
  std::vector<std::string> want;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    EXPECT_EQ(c.RoundTrip(Request("GET", "/fwd/" + std::to_string(i), k.headers)).status, 404)
        << k.name;
    // All cases go over one connection, so the fallback address stays the same for each of them.
    want.push_back(k.remote.empty() ? c.LocalAddress() : k.remote);
  }
  mark("/after-forwarding");
  const auto records = recordsBetween("", "/after-forwarding");
  ASSERT_EQ(records.size(), std::size(cases)) << service_->Stderr();
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(*records[i].Field("remote"), want[i]) << cases[i].name;
  }
}

// Whatever a body holds, the one record of its request names the answer that went out, status
// and identifier. A body that cannot be read to its end (broken framing, or cut by the client's
// end) ends the connection after the answer, and a request pipelined behind it is neither served
// nor logged. The answers are the handler's: one that never reads, one that reads the body, one
// whose answer leaves before the body is read away.
TEST_P(ServeTest, EveryRecordNamesTheAnswerThatWentOutWhateverTheBody) {
  const std::string chunked = "Transfer-Encoding: chunked";
  // The two flags are independent facts about a body: whole says whether its framing completes,
  // cut says that the client stops sending. A malformed body is neither whole nor cut, because the
  // client keeps its side open and sends another request behind it.
  const struct {
    const char* name;
    std::string framing;
    std::string bytes;
    bool whole;  // the body ends where its framing says
    bool cut;    // the client ends its side after the bytes
  } bodies[] = {
      {"chunks", chunked, "3\r\nabc\r\n0\r\n\r\n", true, false},
      {"length", "Content-Length: 3", "abc", true, false},
      {"bad first size", chunked, "zz\r\n", false, false},
      {"bad later size", chunked, "3\r\nabc\r\nQ\r\n", false, false},
      {"bad chunk end", chunked, "3\r\nabcQ\r\n0\r\n\r\n", false, false},
      {"control byte in an extension", chunked, "3;a=\"\x01\"\r\nabc\r\n0\r\n\r\n", false, false},
      {"chunks cut", chunked, "3\r\nab", false, true},
      {"length cut", "Content-Length: 10", "abcde", false, true},
  };
  const struct {
    std::string path;
    bool http10;
    int status;
  } targets[] = {
      {"/nosuch", false, 404},
      {"/nosuch", true, 404},
      {"/profiler/pprof/symbol", false, 200},
      {"/profiler/pprof/", false, 200},
  };
  // What one exchange did, kept until the log is read once after all 32 combinations have run.
  struct Sent {
    std::string target;
    std::string behind;  // the target pipelined behind it
    bool behindServed;
    int status;
    std::string id;
  };
  std::vector<Sent> sent;
  for (const auto& t : targets) {
    for (const auto& b : bodies) {
      // The running number goes into both targets, which makes them unique, so the records can be
      // matched by target however many cases ran before.
      const std::string n = std::to_string(sent.size());
      SCOPED_TRACE(t.path + (t.http10 ? " HTTP/1.0, " : ", ") + b.name);
      const std::string version = t.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
      // HTTP/1.0 knows no transfer codings: after a chunked body the connection ends.
      const bool staysOpen = b.whole && !(t.http10 && b.framing == chunked);
      Sent s{t.path + "?case=" + n, "/behind?case=" + n, staysOpen, 0, ""};
      testsupport::HttpClient c(port_);
      // text/html is on the allow list, so each body gets past the type filter and the answer
      // comes from the handler being tested.
      std::string bytes = "POST " + s.target + version +
                          "Host: 127.0.0.1\r\nConnection: keep-alive\r\n" +
                          "Content-Type: text/html\r\n" + b.framing + "\r\n\r\n" + b.bytes;
      // The second request goes out in the same write, so its bytes may already be waiting when
      // the server decides whether to go on. A cut body has nothing behind it, because the missing
      // bytes would be taken from that request.
      if (!b.cut) bytes += "GET " + s.behind + version + "Host: 127.0.0.1\r\n\r\n";
      ASSERT_TRUE(c.Send(bytes)) << c.Error();
      // Ends the sending side and leaves the receiving side open, so the answer can still be read.
      if (b.cut) c.ShutdownWrite();
      const auto r = c.Read();
      ASSERT_TRUE(r) << c.Error();
      EXPECT_EQ(r->status, t.status);
      s.status = r->status;
      s.id = r->Header("X-Quendo-Request-Id");
      // The identifier is added by the chain in front of the handlers; an answer that the server
      // makes by itself for a bad message would lack it.
      EXPECT_EQ(s.id.size(), 36u) << "the handler's answer, not one of the server's own";
      if (staysOpen) {
        const auto behind = c.Read();
        ASSERT_TRUE(behind) << c.Error();
        EXPECT_EQ(behind->status, 404);
      } else {
        // The client has no more to send, so if the server had kept the connection for another
        // request, it would be seen here and not hang on the client's side.
        c.ShutdownWrite();
        EXPECT_TRUE(c.WaitClosed()) << "the connection goes on after a body it could not read";
      }
      sent.push_back(s);
    }
  }
  mark("/after-bodies");
  const auto records = recordsBetween("", "/after-bodies");
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.target);
    std::vector<const Record*> mine;
    std::size_t behind = 0;
    for (const Record& r : records) {
      if (*r.Field("request") == s.target) mine.push_back(&r);
      // Adds one for each record of the request behind, which must come to 1 where the connection
      // stayed open and 0 otherwise.
      behind += *r.Field("request") == s.behind;
    }
    ASSERT_EQ(mine.size(), 1u) << service_->Stderr();
    EXPECT_EQ(*mine[0]->Field("status"), std::to_string(s.status));
    EXPECT_EQ(*mine[0]->Field("request-id"), s.id);
    EXPECT_EQ(behind, s.behindServed ? 1u : 0u);
  }
}

// A failed listener is the run's failure: a supervisor must not read it as a clean end.
TEST_P(ServeTest, ASecondInstanceOnThePortLogsTheBindFailureAndEndsWithStatusOne) {
  // Names the port the fixture's service already holds, so the bind of this instance has to fail.
  Service second(serviceOf(GetParam(), std::to_string(port_)));
  EXPECT_EQ(second.Proc().Wait(std::chrono::seconds(20)), 1) << second.Stderr();
  const auto records = ParseRecords(second.Stderr(), GetParam().json);
  const std::string port = std::to_string(port_);
  // Set-up, listen, error and quit. The listen line is logged before the port is bound, so it is
  // present in a run that never listened.
  ASSERT_EQ(records.size(), 4u) << second.Stderr();
  EXPECT_EQ(records[1].msg, "server listen on address :" + port);
  EXPECT_EQ(records[2].msg, "server error listen tcp :" + port + ": bind: address already in use");
  EXPECT_EQ(records[2].level, GetParam().json ? "error" : "ERROR");
  EXPECT_FALSE(records[2].stack.empty()) << "an error record carries a stack";
  EXPECT_EQ(records[3].msg, "server quit");
  EXPECT_EQ(records[3].level, GetParam().json ? "info" : "INFO");

  // The first instance goes on serving.
  Connection c(port_);
  EXPECT_EQ(c.RoundTrip(Request("GET", "/ping")).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Builds, ServeTest, ::testing::ValuesIn(kBuilds), testsupport::ByName());

// The TCP ports on which process pid listens, from its socket descriptors and /proc/net.
std::vector<int> listeningPorts(pid_t pid) {
  // Joins two views of the kernel: the socket inodes among the open files of the process, and the
  // inode column of the TCP tables.
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fdDir)) {
    // A descriptor can close between the listing and this read; the error code form skips it where
    // the other would throw.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // The link reads "socket:[12345]": the number starts at 8, and 14 characters less 9 leave its
    // 5 digits.
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds the column names.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      // State 0A is a listening socket on Linux. The local column has address and port in
      // hexadecimal, as in "0100007F:1F90", where 1F90 is port 8080. IPv6 addresses are written
      // without inner colons, so the first colon is the right one in both tables.
      if (state == "0A" && inodes.count(inode))
        ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Has no service of its own, since each of these tests starts one with a special port or
// configuration.
class ServeBuildTest : public ::testing::TestWithParam<Build> {};

TEST_P(ServeBuildTest, AnEmptyPortTextListensOnAPortTheSystemPicks) {
  Service service(serviceOf(GetParam(), ""));
  // The test does not know the port yet, so it cannot connect to see whether the service is ready
  // and waits for the log line instead.
  ASSERT_TRUE(service.Proc().WaitForStderr("server listen on address :")) << service.Stderr();
  const auto records = ParseRecords(service.Stderr(), GetParam().json);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[1].msg, "server listen on address :");
  std::vector<int> ports;
  // The line is logged before the socket listens, so the port may show up a little later; 100
  // tries of 20 ms allow about two seconds.
  for (int attempt = 0; attempt < 100 && ports.empty(); ++attempt) {
    ports = listeningPorts(service.Proc().Pid());
    if (ports.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(ports.empty()) << service.Stderr();
  Connection c(ports[0]);
  EXPECT_EQ(c.RoundTrip(Request("GET", "/ping")).body, ".");
}

TEST_P(ServeBuildTest, AListenerThatCannotOpenLogsItsFailureThenQuitsWithStatusOne) {
  // One port is a service name that cannot be looked up, the other is one above 65535, the largest
  // port number. Both go through the same four records as a port in use.
  const struct {
    const char* port;
    const char* reason;
  } cases[] = {
      {"nosuchservice", "lookup tcp/nosuchservice: unknown port"},
      {"65536", "address 65536: invalid port"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.port);
    Service service(serviceOf(GetParam(), k.port));
    EXPECT_EQ(service.Proc().Wait(std::chrono::seconds(20)), 1) << service.Stderr();
    // A listener failure belongs to the log on standard error; standard output is where
    // configuration faults are reported, as the next test checks.
    EXPECT_EQ(service.Proc().Stdout(), "");
    const auto records = ParseRecords(service.Stderr(), GetParam().json);
    ASSERT_EQ(records.size(), 4u) << service.Stderr();
    EXPECT_EQ(records[2].msg, std::string("server error listen tcp :") + k.port + ": " + k.reason);
    EXPECT_EQ(records[3].msg, "server quit");
  }
}

TEST_P(ServeBuildTest, AConfigurationFaultEndsTheRunBeforeAnyListenerOpens) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* fileContent;  // written to config.yaml in the working directory, when set
    const char* wantOnStdout;
  };
  // The first case names a file that does not exist. The second leaves a list unclosed in the
  // config.yaml that the service finds by itself in its working directory.
  const Case cases[] = {
      {"named file missing", {"-l", "missing.yaml", "serve"}, nullptr, "missing.yaml"},
      {"searched file undecodable", {"serve"}, "Server: [1, 2\n", "yaml: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new directory for each case keeps the broken config.yaml of one away from the other.
    TempDir dir;
    if (k.fileContent) std::ofstream(dir.Path() + "/config.yaml") << k.fileContent;
    testsupport::RunOptions o;
    o.args = k.args;
    // The port is a free one, so that a bind failure cannot be what ends the run with status 1.
    o.env = testsupport::CleanEnv({{"SERVER_PORT", std::to_string(testsupport::FreePort())}});
    o.cwd = dir.Path();
    const auto result = testsupport::Run(GetParam().binary, o);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.out.find(k.wantOnStdout), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("server listen on address"), std::string::npos) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, ServeBuildTest, ::testing::ValuesIn(kBuilds),
                         testsupport::ByName());

// Production records are thinned per message: of the requests in one second, 1 to 100 and 200.
// The requests go one after another, and the client's clock bounds the server's: a request
// answered before one second (less a tick of the coarse clock the sampler reads) has passed
// since the first was sent fell into the window the first one opened. Those are checked
// exactly; a later one may have opened a window of its own, whose arithmetic the logger's
// fake-clock tests pin. The first 100 are the first of whatever window they fell into.
TEST(ServeSamplingTest, TheFirstWindowKeepsItsFirstHundredRequestsAndTheTwoHundredth) {
  Service service(serviceOf(kBuilds[1]));
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  const int port = service.Port();
  // One window is expected to log 101 of the 250 requests, which are 1 to 100 and 200. The wait
  // further down counts the set-up and listen lines on top, which makes 103.
  constexpr int kRequests = 250;
  constexpr auto kCoarseTick = std::chrono::milliseconds(50);
  Connection c(port);
  std::vector<std::chrono::system_clock::time_point> answered;
  // Taken before the first request leaves, so it is no later than the start of the server's
  // window. The time of each answer is taken after it arrives, which puts the real moment of
  // logging between the two.
  const auto sent = std::chrono::system_clock::now();
  for (int n = 1; n <= kRequests; ++n) {
    ASSERT_EQ(c.RoundTrip(Request("GET", "/burst?n=" + std::to_string(n))).status, 404) << n;
    answered.push_back(std::chrono::system_clock::now());
  }
  // Every record was written before its response left; give the pipe a moment to drain.
  service.Proc().WaitForStderrLines(2 + 101, std::chrono::seconds(5));
  std::set<int> logged;
  for (const Record& r : RequestRecords(service.Stderr(), true)) {
    const std::string* target = r.Field("request");
    ASSERT_NE(target, nullptr);
    // The number after the equals sign identifies the request: "/burst?n=17" gives 17.
    logged.insert(std::stoi(target->substr(target->find('=') + 1)));
  }
  for (int n = 1; n <= kRequests; ++n) {
    // Requests answered after 950 ms are left out unless they are among the first hundred. On a
    // slow machine this checks fewer numbers but does not fail wrongly.
    const bool inFirstWindow = answered[n - 1] < sent + std::chrono::seconds(1) - kCoarseTick;
    if (n <= 100 || inFirstWindow) {
      EXPECT_EQ(logged.count(n), n <= 100 || n == 200 ? 1u : 0u) << n;
    }
  }
}

// Many clients at once on every worker: each request's record reaches standard error whole
// and once, those that found the output taken by another worker's record among them.
TEST(ServeConcurrencyTest, EveryRecordOfManyClientsAtOnceIsWrittenWholeAndOnce) {
  // The console build is needed twice over: the pattern below describes its lines, and it must log
  // all 2400 requests without thinning.
  Service service(serviceOf(kBuilds[0]));
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  const int port = service.Port();
  constexpr int kClients = 16;
  constexpr int kRequests = 150;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < kClients; ++t) {
    // Each thread opens its own connection and counts into the atomic, so the threads share
    // nothing else and leave the judging to the main thread.
    clients.emplace_back([port, t, &answered] {
      Connection c(port);
      for (int i = 0; i < kRequests; ++i) {
        if (c.RoundTrip(Request("GET", "/many/" + std::to_string(t) + "/" + std::to_string(i)))
                .status == 404) {
          answered.fetch_add(1);
        }
      }
    });
  }
  // Joined before the fatal check below; returning from the test with a joinable thread would end
  // the whole process.
  for (auto& client : clients) client.join();
  ASSERT_EQ(answered.load(), kClients * kRequests);
  // Each record was written before its response left: they are all in the pipe already.
  ASSERT_TRUE(service.Proc().WaitForStderrLines(2 + kClients * kRequests))
      << service.Stderr().size();

  // The pattern is anchored at both ends and spells out each field, so two records run together or
  // one cut short cannot match. Group 1 is the zone, and groups 2 and 3 are the client and request
  // numbers.
  const std::regex record(
      "^\\d{4}-\\d\\d-\\d\\dT[0-9:.]{12}(Z|[+-]\\d{4})\\tINFO\\tserver/logger\\.cpp:\\d+\\trequest completed\\t"
      "\\{\"status\": 404, \"request-id\": \"[0-9a-f-]{36}\", \"took\": \"[0-9.]+[a-z\u00b5]+\", "
      "\"measure\\.latency\": \\d+, \"remote\": \"127\\.0\\.0\\.1:\\d+\", \"request\": \"/many/(\\d+)/(\\d+)\", "
      "\"method\": \"GET\"\\}$");
  std::istringstream lines(service.Stderr());
  std::string line;
  // A multiset keeps duplicates, so a record written twice makes the comparison fail just as a
  // lost one does.
  std::multiset<std::pair<int, int>> logged;
  int others = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, record)) {
      logged.insert({std::stoi(m[2]), std::stoi(m[3])});
    } else {
      // A line that does not match but still has the message text is a damaged record and is shown
      // in full.
      EXPECT_EQ(line.find("request completed"), std::string::npos) << "a broken record: " << line;
      ++others;
    }
  }
  EXPECT_EQ(others, 2) << "the set-up and listen lines only";
  std::multiset<std::pair<int, int>> expected;
  for (int t = 0; t < kClients; ++t) {
    for (int i = 0; i < kRequests; ++i) expected.insert({t, i});
  }
  // Compared as a plain truth value, so a failure prints the two sizes and not thousands of pairs.
  EXPECT_TRUE(logged == expected) << logged.size() << " records for " << expected.size()
                                  << " requests";
}

}  // namespace
