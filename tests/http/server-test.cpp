// The server on loopback: its own answers, response framing, persistent and pipelined
// connections, the header limit, bodies, failures in handlers and the client-gone signal.
#include <lumaris/http/server.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include <lumaris/http/observe.h>
#include <lumaris/http/router.h>
#include <lumaris/task/registry.h>
#include "tests/support/http-client.h"

namespace {

using testsupport::HttpClient;
using testsupport::HttpResponse;
using Framing = HttpResponse::Framing;
namespace asio = boost::asio;

// Reads the number after "n=" in the query, so "n=2048" gives 2048, and 0 when there is no "n=".
// Without a digit after it std::stoul throws, which would fail the handler.
std::size_t queryNumber(const http::Request& r) {
  auto eq = r.rawQuery.find("n=");
  return eq == std::string::npos ? 0 : std::stoul(r.rawQuery.substr(eq + 2));
}

// Carries the result of the "/wait" handler from a worker's thread to the test. A promise can be
// fulfilled only once, so waitedSet lets the first handler through and keeps a later one from a
// second set_value, which would throw.
struct Shared {
  std::promise<std::pair<bool, bool>> waited;  // WaitFor's result, ClientGone() after it
  std::atomic<bool> waitedSet{false};
};

// Builds the routes the tests talk to. The "/wait" handler keeps a reference to shared, so that
// object has to outlive the returned router and the server running it.
http::Router testRouter(Shared& shared) {
  http::Router router;
  router.HandleAll("/hello",
                   [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
                     w.Header().Set("Content-Type", "text/plain");
                     co_await w.Write("hello " + r.rawQuery);
                   });
  router.HandleAll("/big", [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    std::size_t n = queryNumber(r);
    std::string piece(1000, 'x');
    // Writes n bytes in pieces of at most 1000: n=2049 goes out as 1000, 1000 and 49. For n=0
    // nothing is written at all, which tests the answer of a handler that returns without a Write.
    for (std::size_t done = 0; done < n; done += piece.size()) {
      co_await w.Write(std::string_view(piece).substr(0, std::min(piece.size(), n - done)));
    }
  });
  router.HandleAll("/echo", [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    std::string body;
    char buf[7];  // small, so that reads end inside chunks and framing
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await r.ReadBody(buf, ec);
      // What was read is kept before the error is looked at, since a read may bring bytes along
      // with it. The loop ends the same way at the end of the body and at a fault in it, so a
      // broken body is answered with the part that arrived.
      body.append(buf, n);
      if (ec) break;
    }
    // The brackets make an empty body visible as "[]".
    co_await w.Write("[" + body + "]");
  });
  // Reads the body, then tells what the header list holds of Host and X-T.
  router.HandleAll("/fields",
                   [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
                     char buf[64];
                     // The trailer section comes after the last chunk, so only when the body has
                     // been read to its end could its fields have found their way into the header
                     // list.
                     for (;;) {
                       boost::system::error_code ec;
                       co_await r.ReadBody(buf, ec);
                       if (ec) break;
                     }
                     co_await w.Write("hosts=" + std::to_string(r.header.Values("Host").size()) +
                                      " x-t=" + std::string(r.header.Get("X-T")));
                   });
  router.HandleAll("/status",
                   [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
                     // The status has to be set before the first Write. For 204 and 304, which
                     // have no body, the text written next must not reach the client.
                     w.WriteHeader(static_cast<int>(queryNumber(r)));
                     co_await w.Write("ignored for statuses without a body");
                   });
  router.HandleAll("/declared",
                   [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
                     // With the length declared by the handler the answer is framed by it,
                     // although 5000 bytes would otherwise be more than the server sends with a
                     // length of its own.
                     w.Header().Set("Content-Length", "5000");
                     co_await w.Write(std::string(5000, 'd'));
                   });
  router.HandleAll("/inject", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.Header().Set("X-Evil", "a\r\nInjected: yes");
    co_return;
  });
  // "/inject-at?K-C": a 24-byte value with the byte C at position K.
  router.HandleAll("/inject-at",
                   [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
                     auto dash = r.rawQuery.find('-');
                     std::string value(24, 'v');
                     // For "/inject-at?3-13" the value is three times v, then byte 13, a carriage
                     // return, then twenty times v.
                     value[std::stoul(r.rawQuery.substr(0, dash))] =
                         static_cast<char>(std::stoi(r.rawQuery.substr(dash + 1)));
                     w.Header().Set("X-Evil", value);
                     co_return;
                   });
  // Lists the method and target of every live task, as the handler sees them while it runs.
  router.HandleAll("/tasks", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    std::string list;
    task::ForEach([&](const task::Snapshot& t) { list += "[" + t.method + " " + t.target + "]"; });
    co_await w.Write(list);
  });
  router.HandleAll("/throw", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    // The text is still buffered when the handler throws, so the client must not get to see it.
    co_await w.Write("partial");
    throw std::runtime_error("boom");
  });
  router.HandleAll("/wait",
                   [&shared](http::ResponseWriter&, http::Request& r) -> asio::awaitable<void> {
                     bool full = co_await r.WaitFor(std::chrono::seconds(30));
                     // WaitFor gives false when it was cut short. The exchange makes a second
                     // waiting request skip the promise.
                     if (!shared.waitedSet.exchange(true))
                       shared.waited.set_value({full, r.ClientGone()});
                   });
  return router;
}

// Each test gets a server of its own on a free port, run by thread_. The members are declared so
// that the server is destroyed before the router and the shared state its handlers use.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = testRouter(shared_);
    server_ = std::make_unique<http::Server>(":0", router_.AsHandler());
    // ListenAndServe blocks until Close, so it needs its own thread, and result_ belongs to that
    // thread until it has been joined.
    thread_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    // Waits up to about five seconds for the listener; a port of 0 after that means it did not
    // open, and the test stops here.
    for (int i = 0; i < 500 && server_->Port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(server_->Port(), 0);
  }
  // Close makes ListenAndServe return, and the join must come before result_ is read, as it orders
  // the thread's write before this read. The text also shows that the server ended by Close and
  // not by an error.
  void TearDown() override {
    server_->Close();
    thread_.join();
    EXPECT_EQ(result_, "http: Server closed");
  }

  HttpClient client() { return HttpClient(server_->Port()); }

  Shared shared_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string result_;
};

// Used with regex_match, which must cover the whole field, so text before or after the date fails
// too.
const std::regex kHttpDate(
    R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");

struct RefusalCase {
  std::string name;
  std::string request;
  int status;
  std::string body;
};

TEST_F(ServerTest, AnswersMalformedRequestsItselfAndCloses) {
  // Framing is judged before the coding itself: gzip alone is 501, but gzip together with a length
  // is 400. Length and chunked are refused in either order. A Host that is present must be well
  // formed even in HTTP/1.0, where it may be left out.
  const RefusalCase cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"bad header line",
       "GET / HTTP/1.1\r\nHost: a\r\nno colon here\r\n\r\n",
       400,
       "400 Bad Request"},
      {"missing host",
       "GET / HTTP/1.1\r\n\r\n",
       400,
       "400 Bad Request: missing required Host header"},
      {"two hosts",
       "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       400,
       "400 Bad Request: too many Host headers"},
      {"malformed host",
       "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       400,
       "400 Bad Request: malformed Host header"},
      {"malformed host 1.0",
       "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n",
       400,
       "400 Bad Request: malformed Host header"},
      {"version 2",
       "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       505,
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"version 3",
       "GET / HTTP/3.1\r\nHost: a\r\n\r\n",
       505,
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"version text", "GET / HTTP/1.x\r\nHost: a\r\n\r\n", 400, "400 Bad Request"},
      {"version 0.9",
       "GET / HTTP/0.9\r\nHost: a\r\n\r\n",
       505,
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"gzip coding",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       501,
       "Unsupported transfer encoding"},
      {"gzip then chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501,
       "Unsupported transfer encoding"},
      {"length then chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       400,
       "400 Bad Request"},
      {"chunked then length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
       400,
       "400 Bad Request"},
      {"gzip and length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       400,
       "400 Bad Request: both Transfer-Encoding and Content-Length"},
      {"two lengths",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       400,
       "400 Bad Request"},
      {"bad length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: -3\r\n\r\n",
       400,
       "400 Bad Request"},
      {"expectation",
       "GET /hello HTTP/1.1\r\nHost: a\r\nExpect: the-unexpected\r\n\r\n",
       417,
       "417 Expectation Failed"},
      {"target form",
       "GET hello HTTP/1.1\r\nHost: a\r\n\r\n",
       400,
       "400 Bad Request: malformed request target"},
      {"bad escape",
       "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n",
       400,
       "400 Bad Request: malformed request target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row, since the server closes it after an answer of this kind.
    HttpClient conn = client();
    auto r = conn.RoundTrip(c.request);
    ASSERT_TRUE(r) << conn.Error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(std::regex_match(r->Header("Date"), kHttpDate)) << r->Header("Date");
    EXPECT_TRUE(conn.WaitClosed());
  }
}

// After an error answer the server reads away what still comes for a moment, then lets the
// connection go even though the client keeps it open and silent.
TEST_F(ServerTest, AnErrorAnswerLingersForAMomentOnly) {
  HttpClient conn = client();
  auto r = conn.RoundTrip("GARBAGE\r\n\r\n");
  ASSERT_TRUE(r) << conn.Error();
  EXPECT_EQ(r->status, 400);
  // The send has to succeed after the error answer has been read, because the server is still
  // taking in bytes at that point.
  EXPECT_TRUE(conn.Send("more bytes that are read away"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A connection counts as a task, so the count falling to zero shows that the server has let go
  // while conn is still open on this side. Polled, because the time it lingers is not fixed here.
  while (task::Count() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(task::Count(), 0u);
}

TEST_F(ServerTest, AcceptsWhatIsWellFormed) {
  // These are the near neighbours of the refused requests: an empty Host is fine where a missing
  // one is not, two equal lengths pass where two different ones fail, the target may be a full
  // URL, and the expectation is compared without regard to case.
  const std::pair<std::string, std::string> cases[] = {
      {"GET /hello?a HTTP/1.0\r\n\r\n", "hello a"},  // HTTP/1.0 needs no Host
      {"GET /hello?b HTTP/1.1\r\nHost:\r\n\r\n", "hello b"},
      {"GET /hello?c HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "hello c"},
      {"GET http://example.test/hello?d HTTP/1.1\r\nHost: example.test\r\n\r\n", "hello d"},
      {"GET /hello?e HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n\r\n", "hello e"},
      {"GET /hello?f HTTP/1.1\r\nhost: a\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
       "hello f"},
      {"GET /hello?g HTTP/1.2\r\nHost: a\r\n\r\n", "hello g"},  // a later 1.x speaks 1.1
  };
  for (const auto& [request, body] : cases) {
    SCOPED_TRACE(request);
    HttpClient conn = client();
    auto r = conn.RoundTrip(request);
    ASSERT_TRUE(r) << conn.Error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, body);
  }
}

// The star is no path and has no route here, so the 200 with length 0 is the server's own. The
// missing Connection header promises that the connection stays, which the second request proves.
TEST_F(ServerTest, OptionsStarIsAnsweredAndTheConnectionGoesOn) {
  HttpClient conn = client();
  auto r = conn.RoundTrip("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r) << conn.Error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "0");
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->HasHeader("Connection"));
  auto next = conn.RoundTrip("GET /hello?again HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(next) << conn.Error();
  EXPECT_EQ(next->body, "hello again");
}

// The member head tells the client that no body follows whatever the header says, since a HEAD
// answer may carry a length or a coding without any bytes. The last member has a default, so that
// rows which need no value can leave it out.
struct FramingCase {
  std::string request;
  bool head;
  int status;
  Framing framing;
  std::string contentLength;  // "" when there must be none
  std::size_t bodySize;
  bool closes;
  std::string transferEncoding = "";  // of a HEAD answer, which frames nothing itself
};

TEST_F(ServerTest, FramesResponsesBySizeVersionAndMethod) {
  // The limit lies between 2048 and 2049 bytes: up to it the server sends a length it worked out,
  // beyond it an HTTP/1.1 answer is chunked. HTTP/1.0 knows no chunks, so 5000 bytes end with the
  // connection there, even when the client asked to keep it. The 19 bytes of the last row are "404
  // page not found" and its newline.
  const FramingCase cases[] = {
      {"GET /big?n=0 HTTP/1.1\r\nHost: a\r\n\r\n", false, 200, Framing::kLength, "0", 0, false},
      {"GET /big?n=2048 HTTP/1.1\r\nHost: a\r\n\r\n",
       false,
       200,
       Framing::kLength,
       "2048",
       2048,
       false},
      {"GET /big?n=2049 HTTP/1.1\r\nHost: a\r\n\r\n",
       false,
       200,
       Framing::kChunked,
       "",
       2049,
       false},
      {"GET /big?n=300000 HTTP/1.1\r\nHost: a\r\n\r\n",
       false,
       200,
       Framing::kChunked,
       "",
       300000,
       false},
      {"GET /big?n=10 HTTP/1.0\r\n\r\n", false, 200, Framing::kLength, "10", 10, true},
      {"GET /big?n=10 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       false,
       200,
       Framing::kLength,
       "10",
       10,
       false},
      {"GET /big?n=5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       false,
       200,
       Framing::kClose,
       "",
       5000,
       true},
      {"HEAD /big?n=10 HTTP/1.1\r\nHost: a\r\n\r\n", true, 200, Framing::kNone, "10", 0, false},
      // A HEAD answer says what the GET's would, so that keep-alive clients keep the connection.
      {"HEAD /big?n=5000 HTTP/1.1\r\nHost: a\r\n\r\n",
       true,
       200,
       Framing::kNone,
       "",
       0,
       false,
       "chunked"},
      {"HEAD /declared HTTP/1.1\r\nHost: a\r\n\r\n", true, 200, Framing::kNone, "5000", 0, false},
      {"HEAD /big?n=5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       true,
       200,
       Framing::kNone,
       "",
       0,
       true},
      {"GET /status?n=204 HTTP/1.1\r\nHost: a\r\n\r\n", false, 204, Framing::kNone, "", 0, false},
      {"GET /status?n=304 HTTP/1.1\r\nHost: a\r\n\r\n", false, 304, Framing::kNone, "", 0, false},
      {"GET /declared HTTP/1.1\r\nHost: a\r\n\r\n",
       false,
       200,
       Framing::kLength,
       "5000",
       5000,
       false},
      {"GET /nosuch HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       false,
       404,
       Framing::kLength,
       "19",
       19,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient conn = client();
    auto r = conn.RoundTrip(c.request, c.head);
    ASSERT_TRUE(r) << conn.Error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->framing, c.framing);
    EXPECT_EQ(r->Header("Content-Length"), c.contentLength);
    EXPECT_EQ(r->body.size(), c.bodySize);
    // The coding is compared for HEAD alone; for the other rows the framing the client found
    // already tells it.
    if (c.head) {
      EXPECT_EQ(r->Header("Transfer-Encoding"), c.transferEncoding);
    }
    EXPECT_TRUE(std::regex_match(r->Header("Date"), kHttpDate));
    if (c.closes) {
      EXPECT_TRUE(conn.WaitClosed());
    } else {
      // Nothing stray follows the response: the next answer parses cleanly.
      auto next = conn.RoundTrip("GET /hello?next HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_TRUE(next) << conn.Error();
      EXPECT_EQ(next->body, "hello next");
    }
  }
}

// In the first request the carriage return and the line feed each become one blank, which gives
// the two blanks after "a". The text behind them stays inside the value and must not turn up as a
// field of its own.
TEST_F(ServerTest, HeaderValuesCannotSplitTheResponse) {
  HttpClient conn = client();
  auto r = conn.RoundTrip("GET /inject HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r) << conn.Error();
  EXPECT_EQ(r->Header("X-Evil"), "a  Injected: yes");
  EXPECT_FALSE(r->HasHeader("Injected"));

  // Wherever in a value the byte sits, it becomes a blank; the bytes next to them stay.
  for (int c : {int{'\r'}, int{'\n'}, 0, 0x8d, 0x0b}) {
    // All 24 positions are tried for each byte, on the one connection, so an answer that was split
    // would also spoil the ones after it. 0x8d is a carriage return with its top bit set and 0x0b
    // follows right after the line feed; both must come through unchanged, which shows up a match
    // that is too loose.
    for (std::size_t k = 0; k < 24; ++k) {
      SCOPED_TRACE("byte " + std::to_string(c) + " at " + std::to_string(k));
      auto at = conn.RoundTrip("GET /inject-at?" + std::to_string(k) + "-" + std::to_string(c) +
                               " HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_TRUE(at) << conn.Error();
      std::string want(24, 'v');
      // For a carriage return at 0 the value starts with a blank, which is trimmed, leaving 23
      // times v; at 5 the blank stays inside. The loops cannot empty the string, as 23 letters
      // always remain.
      want[k] = (c == '\r' || c == '\n' || c == '\0') ? ' ' : static_cast<char>(c);
      // A blank at either end is the field's surrounding space, which readers drop.
      while (want.front() == ' ') want.erase(0, 1);
      while (want.back() == ' ') want.pop_back();
      EXPECT_EQ(at->Header("X-Evil"), want);
    }
  }
}

// A task shows the request it is handling, and none once it is done with it.
TEST_F(ServerTest, TasksShowTheRequestInHandOnly) {
  HttpClient conn = client();
  auto r = conn.RoundTrip("GET /tasks?first HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r) << conn.Error();
  // The list has one entry, so the connection is a single task, and it already shows the request
  // while the handler runs.
  EXPECT_EQ(r->body, "[GET /tasks?first]");
  // The answer may reach us a moment before the task has noted that it is done.
  std::vector<std::string> after;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // "[ ]" is a task with an empty method and an empty target: the idle connection keeps its task
  // but no longer shows a request. Polled for up to five seconds, with a new list each time.
  do {
    after.clear();
    task::ForEach(
        [&](const task::Snapshot& t) { after.push_back("[" + t.method + " " + t.target + "]"); });
  } while (after != std::vector<std::string>{"[ ]"} && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(after, std::vector<std::string>{"[ ]"});
  r = conn.RoundTrip("POST /tasks?second HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r) << conn.Error();
  EXPECT_EQ(r->body, "[POST /tasks?second]");
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  HttpClient conn = client();
  // Five requests in one send, mixing bodies with a length, chunked bodies and none. Each body has
  // to be consumed to its exact end, or the next request line would be looked for at the wrong
  // byte. The last request asks for the close that is waited for below.
  ASSERT_TRUE(conn.Send(
      "GET /hello?1 HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde"
      "GET /big?n=3000 HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n"
      "GET /hello?5 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const std::string want[] = {"hello 1", "[abcde]", std::string(3000, 'x'), "[xyz]", "hello 5"};
  for (const auto& body : want) {
    auto r = conn.Read();
    ASSERT_TRUE(r) << conn.Error();
    EXPECT_EQ(r->body, body);
  }
  EXPECT_TRUE(conn.WaitClosed());
}

// Answers that the socket cannot take at once, the client reading nothing for a while: each is
// written in part, the rest when the client reads, every one whole and in order.
TEST_F(ServerTest, AnswersTheSocketCannotTakeAtOnceArriveWhole) {
  // The bodies alone come to 6000 times 2000, or 12,000,000 bytes.
  constexpr int kRequests = 6000;
  HttpClient conn = client();
  std::string requests;
  // 2000 bytes is below the limit of 2048, so each of these answers goes out with a length and is
  // not chunked.
  for (int i = 0; i < kRequests; ++i) requests += "GET /big?n=2000 HTTP/1.1\r\nHost: a\r\n\r\n";
  requests += "GET /hello?end HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  // Sent from a thread of its own: the server stops reading while its answers wait.
  std::thread sender([&] { EXPECT_TRUE(conn.Send(requests)); });
  // Time for answers to pile up while nobody reads them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A failed ASSERT returns from the function it stands in. Inside this lambda it leaves only the
  // lambda, so the sender is still joined; returning from the test with a running thread would end
  // the whole program.
  auto readAll = [&] {
    for (int i = 0; i < kRequests; ++i) {
      auto r = conn.Read();
      ASSERT_TRUE(r) << conn.Error() << " at answer " << i;
      ASSERT_EQ(r->body, std::string(2000, 'x')) << "answer " << i;
    }
    auto last = conn.Read();
    ASSERT_TRUE(last) << conn.Error();
    EXPECT_EQ(last->body, "hello end");
    EXPECT_TRUE(conn.WaitClosed());
  };
  readAll();
  sender.join();
}

TEST_F(ServerTest, RequestBodiesAreReadAsStreams) {
  // The second row spreads "hello world" over chunks of 5, 1 and 5 bytes, the middle one holding
  // just the blank and carrying an extension. The third has no data, only a trailer, and writes
  // the coding with a capital letter. The last shows that HTTP/1.0 can send a body with a length.
  const std::pair<std::string, std::string> cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world", "[hello world]"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n",
       "[hello world]"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\nTrailer: x\r\n\r\n",
       "[]"},
      {"POST /echo HTTP/1.0\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc", "[abc]"},
  };
  for (const auto& [request, body] : cases) {
    SCOPED_TRACE(request);
    HttpClient conn = client();
    auto r = conn.RoundTrip(request);
    ASSERT_TRUE(r) << conn.Error();
    EXPECT_EQ(r->body, body);
  }
}

TEST_F(ServerTest, ContinueIsSentWhenTheHandlerReadsTheBody) {
  HttpClient conn = client();
  ASSERT_TRUE(conn.Send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // No byte of the body has been sent yet, so the 100 can only come from the first ReadBody in
  // "/echo". Sending the body before reading it would not show that.
  auto interim = conn.Read();
  ASSERT_TRUE(interim) << conn.Error();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.Send("body"));
  auto r = conn.Read();
  ASSERT_TRUE(r) << conn.Error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[body]");

  // A handler that never reads: no 100, and the connection ends after the answer.
  HttpClient other = client();
  // The four announced bytes are never sent. If the connection went on, the server could not tell
  // them from the start of a next request, so the answer has to say that it closes.
  auto direct = other.RoundTrip(
      "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(direct) << other.Error();
  EXPECT_EQ(direct->status, 200);
  EXPECT_EQ(direct->Header("Connection"), "close");
  EXPECT_TRUE(other.WaitClosed());
}

TEST_F(ServerTest, UnreadBodiesAreDrainedUpToABound) {
  // Ten unread bytes are read away after the answer, so the next request on the connection is
  // found where it starts.
  HttpClient conn = client();
  auto r =
      conn.RoundTrip("POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789");
  ASSERT_TRUE(r) << conn.Error();
  auto next = conn.RoundTrip("GET /hello?kept HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(next) << conn.Error();
  EXPECT_EQ(next->body, "hello kept");

  HttpClient big = client();
  const std::size_t size = 1 << 20;
  ASSERT_TRUE(big.Send(
      "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
  // Sent from another thread, since a body of 1 MiB may fill the socket while the answer is
  // already waiting to be read. The result of this send is not looked at; the answer is what
  // counts.
  std::thread sender([&big] { big.Send(std::string(size, 'b')); });
  auto refused = big.Read();
  // Joined before the first ASSERT, which could otherwise return while the thread is still running
  // and end the program.
  sender.join();
  ASSERT_TRUE(refused) << big.Error();
  EXPECT_EQ(refused->body, "hello ");
  EXPECT_EQ(refused->Header("Connection"), "close");
  EXPECT_TRUE(big.WaitClosed());
}

// Makes a request whose header block, with the empty line that ends it, is exactly size bytes. The
// fixed parts take 43 and 4 bytes, so a size of 1052672 gets 1052625 bytes of padding. A size
// below 47 would wrap around in the subtraction.
std::string headerBlockOf(std::size_t size) {
  const std::string start = "GET /hello?limit HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST_F(ServerTest, HeaderBlockLimitIsOneMebibytePlus4096) {
  // The limit itself, 1052672 bytes, is still accepted and one byte more is refused. The larger
  // size leaves many bytes under way when the limit is met, and the client must still get to read
  // the 431.
  const std::size_t limit = 1048576 + 4096;
  {
    HttpClient conn = client();
    auto r = conn.RoundTrip(headerBlockOf(limit));
    ASSERT_TRUE(r) << conn.Error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello limit");
  }
  for (std::size_t size : {limit + 1, limit + 100000}) {
    SCOPED_TRACE(size);
    HttpClient conn = client();
    auto r = conn.RoundTrip(headerBlockOf(size));
    ASSERT_TRUE(r) << conn.Error();
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
}

// The observer is a plain function that cannot capture anything, so the count is global, and
// atomic because workers call it from their own threads.
std::atomic<int> quietCalls{0};
void countQuiet() { quietCalls.fetch_add(1); }

// A worker that still holds connections is told too, once its closed ones have stopped ending:
// what its thread keeps must not wait for the last connection to go. Once told, it is not told
// again until more connections end.
TEST_F(ServerTest, AWorkerIsToldOnceItsConnectionsStopEndingThoughOthersStayOpen) {
  // Reset before the observer is set, so that no call is lost and a repeated run starts from zero.
  quietCalls = 0;
  http::SetWorkerQuietObserver(countQuiet);
  // Handed out round robin, these keep every worker busy with some.
  std::vector<HttpClient> kept;
  // The clients are kept in the vector, so their connections stay open until the end of the test.
  // The round trip makes sure that each one has been taken on by a worker before the next is
  // opened.
  for (int i = 0; i < 128; ++i) {
    kept.push_back(client());
    ASSERT_TRUE(kept.back().RoundTrip("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"))
        << kept.back().Error();
  }
  // These ask for the close and wait for it, so 200 connections have ended before the pause
  // starts.
  for (int i = 0; i < 200; ++i) {
    HttpClient c = client();
    ASSERT_TRUE(c.RoundTrip("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"))
        << c.Error();
    EXPECT_TRUE(c.WaitClosed());
  }
  // A look lasts a second, and one that saw connections end is followed by another.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const int told = quietCalls.load();
  EXPECT_GT(told, 0) << "no worker was told";
  // Longer than one look of a second, so a worker that told again without a reason would be
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(quietCalls.load(), told) << "told again with nothing ended";
  // Taken out before the function returns, so that workers of later tests do not add to the count.
  http::SetWorkerQuietObserver(nullptr);
  // The connections that stayed open must still be served after the observer has run.
  for (auto& c : kept) {
    auto r = c.RoundTrip("GET /hello?still HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(r) << c.Error();
    EXPECT_EQ(r->body, "hello still");
  }
}

TEST_F(ServerTest, HandlerFailureClosesOnlyItsConnection) {
  // Opened and used before the failure, so that its second request shows whether another
  // connection was touched by it.
  HttpClient bystander = client();
  auto before = bystander.RoundTrip("GET /hello?1 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(before) << bystander.Error();

  testing::internal::CaptureStderr();
  HttpClient failing = client();
  ASSERT_TRUE(failing.Send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string got = failing.ReadAll();
  auto after = bystander.RoundTrip("GET /hello?2 HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(got, "") << "the buffered part of a failed response must not go out";
  ASSERT_TRUE(after) << bystander.Error();
  EXPECT_EQ(after->body, "hello 2");
  // One line naming the peer and the failure, then the stack: "function\n\tfile:line" frames.
  auto eol = err.find('\n');
  ASSERT_NE(eol, std::string::npos) << err;
  // The address is the client's on loopback with whatever port it was given, and "boom" is the
  // what() of the exception thrown by "/throw".
  const std::regex first(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: failure serving 127\.0\.0\.1:\d+: boom)");
  EXPECT_TRUE(std::regex_match(err.substr(0, eol), first)) << err;
  const std::string stack = err.substr(eol + 1);
  EXPECT_NE(stack.find("\n\t"), std::string::npos) << err;
  EXPECT_NE(stack.find("Connection"), std::string::npos)
      << "the connection's frames are named: " << err;
}

// Both requests are captured together and the pattern must match the whole output, so it checks
// two things: the semicolon gives exactly one line and the ampersand gives none. The query itself
// reaches the handler unchanged.
TEST_F(ServerTest, SemicolonInQueryIsWarnedAbout) {
  testing::internal::CaptureStderr();
  HttpClient conn = client();
  auto r = conn.RoundTrip("GET /hello?a=1;b=2 HTTP/1.1\r\nHost: a\r\n\r\n");
  auto plain = conn.RoundTrip("GET /hello?a=1&b=2 HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r && plain);
  EXPECT_EQ(r->body, "hello a=1;b=2");
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: the query of a request from 127\.0\.0\.1:\d+ contains a semicolon, which is no longer taken as a separator of query parameters\n)");
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

// Framing by RFC 9112 on a keep-alive connection, each case followed by a pipelined request that
// is served only when the connection stays open; the same bytes get the same answer however they
// are cut.
struct WireCase {
  std::string name;
  std::string bytes;
  int status;
  std::string body;  // "" when not checked
  bool staysOpen;
};

TEST_F(ServerTest, FramingIsJudgedTheSameHoweverTheBytesAreCut) {
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Where the fault lies decides the echo: a bad extension comes before the chunk's data and gives
  // "[]", while a bad byte after the data gives "[abc]". The NUL is added as a string of its own,
  // since a std::string made from a literal would stop at it.
  const WireCase cases[] = {
      // HTTP/1.0 has no transfer codings: the message is served, then the connection ends.
      {"1.0 chunked",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200,
       "[abc]",
       false},
      // Control bytes in a chunk extension, even quoted, frame the body differently for others.
      // A broken body ends the connection after the handler's answer, which goes out as it stands
      // (the handler met the fault when it read, or never read).
      {"ext LF", chunked + "3;a=\"x\ny\"\r\nabc\r\n0\r\n\r\n", 200, "[]", false},
      {"ext NUL",
       chunked + "3;a=\"x" + std::string(1, '\0') + "y\"\r\nabc\r\n0\r\n\r\n",
       200,
       "[]",
       false},
      {"ext DEL", chunked + "3;a=\"x\x7fy\"\r\nabc\r\n0\r\n\r\n", 200, "[]", false},
      {"ext unread",
       "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3;a=\"\n\"\r\nabc\r\n0\r\n\r\n",
       200,
       "hello ",
       false},
      {"bad size unread",
       "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       200,
       "hello ",
       false},
      {"bad chunk end", chunked + "3\r\nabcQ\r\n0\r\n\r\n", 200, "[abc]", false},
      {"ext quoted", chunked + "3;a=\"x y\";b=c\r\nabc\r\n0\r\n\r\n", 200, "[abc]", true},
      {"version 1.2", "GET /hello?v HTTP/1.2\r\nHost: x\r\n\r\n", 200, "hello v", true},
      {"version 2.0", "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", 505, "", false},
      // Trailer fields never join the header section.
      {"trailers",
       "POST /fields HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nHost: evil\r\nX-T: 1\r\n\r\n",
       200,
       "hosts=1 x-t=",
       true},
      // Empty lines before a request line are ignored.
      {"empty lines", "\r\n\nGET /hello?e HTTP/1.1\r\nHost: a\r\n\r\n", 200, "hello e", true},
  };
  const std::string next = "GET /hello?next HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const auto& c : cases) {
    // Cut 0 sends everything at once, and cut k sends k bytes, pauses and sends the rest, so each
    // boundary between two bytes is tried once per case, on a new connection.
    for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
      SCOPED_TRACE(c.name + ", cut at " + std::to_string(cut));
      HttpClient conn = client();
      if (cut > 0) {
        ASSERT_TRUE(conn.Send(c.bytes.substr(0, cut)));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(1));  // the server reads the first part alone
      }
      // The following request goes out together with the rest, so it is already waiting when the
      // server decides whether the connection stays open.
      ASSERT_TRUE(conn.Send(c.bytes.substr(cut) + next));
      auto r = conn.Read();
      ASSERT_TRUE(r) << conn.Error();
      EXPECT_EQ(r->status, c.status);
      if (!c.body.empty()) {
        EXPECT_EQ(r->body, c.body);
      }
      if (c.staysOpen) {
        auto after = conn.Read();
        ASSERT_TRUE(after) << conn.Error();
        EXPECT_EQ(after->body, "hello next");
      } else {
        EXPECT_EQ(r->Header("Connection"), "close");
        // Ends our side, so that a server still reading away input meets its end and can close.
        conn.ShutdownWrite();
        EXPECT_TRUE(conn.WaitClosed()) << "the pipelined request must not be served";
      }
      // Stops at the first failure, or the same fault would be reported again for nearly every
      // cut.
      if (HasFailure()) return;
    }
  }
}

// A body the handler left beyond what the server reads away, as a proxy sends it: the answer says
// the connection ends, and the rest is read away, so that the sender can finish its body and
// meets no broken pipe or reset.
TEST_F(ServerTest, AnUnreadLargeBodyEndsTheConnectionInStages) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HttpClient conn = client();
    const std::size_t half = 300000;
    // The length says 600000 bytes but only the first 300000 are sent, so the answer is read while
    // half of the body is still missing, as a sender would meet it that reads early.
    ASSERT_TRUE(conn.Send("POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                          std::to_string(2 * half) + "\r\n\r\n" + std::string(half, 'b')));
    auto r = conn.Read();
    ASSERT_TRUE(r) << conn.Error();
    EXPECT_EQ(r->body, "hello ");
    EXPECT_EQ(r->Header("Connection"), "close");
    // Sent after the answer has said "close", and it must still succeed. A server that closed at
    // once would meet these bytes with a reset, which the empty Error() below rules out.
    EXPECT_TRUE(conn.Send(std::string(half, 'c'))) << "the rest of the body could not be sent";
    conn.ShutdownWrite();
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_EQ(conn.Error(), "") << "the connection ended with a reset";
  }
}

// The handler's wait ends when the client goes, by a close or a reset, also when the next
// request already waits behind the current one.
TEST_F(ServerTest, ClientLeavingEndsTheHandlersWait) {
  // In the rows with more bytes the end of the stream lies behind unread input, so the server
  // cannot notice it by waiting for the next byte alone.
  const std::string wait = "GET /wait HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string next = "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    bool reset;
  } cases[] = {
      {"close", wait, false},
      {"pipelined then close", wait + next, false},
      {"pipelined then reset", wait + next, true},
      {"partial next then close", wait + "GET /hel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A promise gives its future and takes its value only once, so each case needs a new one. Both
    // are replaced before the client connects, while no handler of this case can be using them.
    shared_.waitedSet = false;
    shared_.waited = std::promise<std::pair<bool, bool>>();
    HttpClient conn = client();
    ASSERT_TRUE(conn.Send(c.bytes));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the handler start waiting
    if (c.reset) conn.Reset();
    else conn.Close();
    auto future = shared_.waited.get_future();
    // The handler would wait 30 seconds by itself, so a result within 10 shows that the client's
    // leaving cut the wait short.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [full, gone] = future.get();
    EXPECT_FALSE(full);
    EXPECT_TRUE(gone);
  }
}

TEST(ServerListen, ReportsListenFailures) {
  // Holds a port on the loopback address alone. The second server asks for the same port on all
  // addresses, which still collides.
  http::Server first(
      "127.0.0.1:0",
      [](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; });
  std::string firstResult;
  std::thread t([&] { firstResult = first.ListenAndServe(); });
  for (int i = 0; i < 500 && first.Port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(first.Port(), 0);
  const std::string port = std::to_string(first.Port());

  // A text of digits is taken as a number and refused above 65535, however long it is; other text
  // is looked up as a service name. The address is repeated in the message as it was given.
  const std::pair<std::string, std::string> cases[] = {
      {":" + port, "listen tcp :" + port + ": bind: address already in use"},
      {":99999", "listen tcp :99999: address 99999: invalid port"},
      {":123456789012345678901234567890",
       "listen tcp :123456789012345678901234567890: address 123456789012345678901234567890: invalid port"},
      {":no-such-service-here",
       "listen tcp :no-such-service-here: lookup tcp/no-such-service-here: unknown port"},
      {"no-port", "listen tcp no-port: address no-port: missing port in address"},
  };
  for (const auto& [address, want] : cases) {
    http::Server second(
        address, [](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; });
    // A listener that cannot open makes the call return at once with the reason, so no thread is
    // needed here.
    EXPECT_EQ(second.ListenAndServe(), want);
  }
  // The first one still serves.
  HttpClient conn(first.Port());
  auto r = conn.RoundTrip("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r) << conn.Error();
  EXPECT_EQ(r->status, 200);
  first.Close();
  t.join();
  EXPECT_EQ(firstResult, "http: Server closed");
}

// The application's readiness rides on this hook: it runs once the listener takes connections,
// and never for a listener that cannot open.
TEST(ServerListen, TheListeningHookRunsOnceTheListenerIsOpen) {
  auto handler = [](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; };
  http::Server server("127.0.0.1:0", handler);
  std::promise<int> listening;
  // The hook runs on the serving thread and reads the port there, so the port must be known before
  // the hook is called. A second call would throw from set_value.
  std::thread t([&] { server.ListenAndServe([&] { listening.set_value(server.Port()); }); });
  auto port = listening.get_future();
  ASSERT_EQ(port.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  HttpClient conn(port.get());
  auto r = conn.RoundTrip("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r) << conn.Error();
  EXPECT_EQ(r->status, 200);

  bool called = false;
  // The port is still held by the first server, so ListenAndServe returns an error text and the
  // hook must stay uncalled.
  http::Server taken(":" + std::to_string(server.Port()), handler);
  EXPECT_NE(taken.ListenAndServe([&] { called = true; }), "");
  EXPECT_FALSE(called);
  server.Close();
  t.join();
}

TEST(ServerListen, PortTexts) {
  // A port of -1 in a row means that an error is expected. Leading zeros do not make a number
  // octal, 65535 is the last one accepted, and "-1" is looked up as a service name because the
  // sign is not a digit. An empty text is port 0, which lets the system choose.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"", 0, ""},
      {"8080", 8080, ""},
      {"0080", 80, ""},
      {"65535", 65535, ""},
      {"http", 80, ""},
      {"https", 443, ""},
      {"65536", -1, "address 65536: invalid port"},
      {"-1", -1, "lookup tcp/-1: unknown port"},
      {"nosuch", -1, "lookup tcp/nosuch: unknown port"},
  };
  for (const auto& [text, port, error] : cases) {
    SCOPED_TRACE(text);
    auto got = http::ListenPort(text);
    if (port >= 0) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, port);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message, error);
    }
  }
}

}  // namespace
