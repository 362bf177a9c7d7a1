// The stock stages in process: real IP (trusted peers only), liveness probe, content-type allow
// list, no-cache headers, and the status recorder.
#include <lumaris/http/stages.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/recorder.h"

namespace {

using testsupport::MakeRequest;
using testsupport::Recorder;

// The handler behind a stage: notes that it ran and what it saw.
struct Next {
  bool called = false;
  std::string remote;
  http::Headers seen;
  // The returned lambda is a coroutine that writes through the captured this, so a Next has to
  // outlive the run of its handler; the tests keep it in a local declared before Run.
  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
      called = true;
      remote = r.remoteAddr;
      seen = r.header;
      co_await w.Write("next");
    };
  }
};

struct RealIPCase {
  std::string peer;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote;
};

TEST(RealIP, HonoursForwardingHeadersOnlyFromTrustedPeers) {
  // The client is the text before the first comma and space, so this value gives 203.0.113.7. A
  // row below joins the same two addresses with a bare comma and expects the whole text back.
  const std::vector<std::pair<std::string, std::string>> xff = {
      {"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}};
  const RealIPCase cases[] = {
      // The header rule, from a trusted peer.
      {"127.0.0.1:5000", xff, "203.0.113.7"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.7,10.0.0.1"}}, "203.0.113.7,10.0.0.1"},
      {"127.0.0.1:5000", {{"x-forwarded-for", "203.0.113.7"}}, "203.0.113.7"},
      {"127.0.0.1:5000",
       {{"X-Real-IP", "198.51.100.2"}, {"X-Forwarded-For", "203.0.113.7"}},
       "198.51.100.2"},
      {"127.0.0.1:5000",
       {{"X-Forwarded-For", "203.0.113.7"},
        {"X-Real-IP", "198.51.100.2"},
        {"True-Client-IP", "192.0.2.99"}},
       "192.0.2.99"},
      {"127.0.0.1:5000", {{"True-Client-IP", ""}, {"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {"127.0.0.1:5000", {{"X-Real-IP", "not an address"}}, "not an address"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "a, b, c"}, {"X-Forwarded-For", "d"}}, "a"},
      {"127.0.0.1:5000", {}, "127.0.0.1:5000"},
      // Every trusted range.
      {"127.255.0.9:1", xff, "203.0.113.7"},
      {"10.1.2.3:1", xff, "203.0.113.7"},
      {"172.16.0.1:1", xff, "203.0.113.7"},
      {"172.31.255.255:1", xff, "203.0.113.7"},
      {"192.168.7.7:1", xff, "203.0.113.7"},
      {"169.254.1.1:1", xff, "203.0.113.7"},
      {"[::1]:1", xff, "203.0.113.7"},
      {"[fc00::1]:1", xff, "203.0.113.7"},
      {"[fdab:1::2]:1", xff, "203.0.113.7"},
      {"[fe80::1]:1", xff, "203.0.113.7"},
      {"[febf::1]:1", xff, "203.0.113.7"},
      {"[::ffff:10.0.0.1]:1", xff, "203.0.113.7"},
      {"[::ffff:127.0.0.1]:1", xff, "203.0.113.7"},
      // Anyone else cannot name the client.
      {"192.0.2.10:51234", xff, "192.0.2.10:51234"},
      {"192.0.2.10:51234", {{"True-Client-IP", "127.0.0.1"}}, "192.0.2.10:51234"},
      {"172.32.0.1:1", xff, "172.32.0.1:1"},
      {"172.15.255.255:1", xff, "172.15.255.255:1"},
      {"11.0.0.1:1", xff, "11.0.0.1:1"},
      {"192.169.0.1:1", xff, "192.169.0.1:1"},
      {"[2001:db8::1]:1", xff, "[2001:db8::1]:1"},
      {"[fec0::1]:1", xff, "[fec0::1]:1"},
      {"[::ffff:8.8.8.8]:1", xff, "[::ffff:8.8.8.8]:1"},
      {"[::2]:1", xff, "[::2]:1"},
      {"nonsense", xff, "nonsense"},
      {"", xff, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    http::Request r = MakeRequest("GET", "/", c.peer);
    for (const auto& [name, value] : c.headers) r.header.Add(name, value);
    Next next;
    Recorder w;
    testsupport::Run(http::RealIP()(next.handler()), w, r);
    EXPECT_TRUE(next.called);
    EXPECT_EQ(next.remote, c.remote);
    // The stage may rewrite remoteAddr but has to leave peerAddr at the connection's own address.
    EXPECT_EQ(r.peerAddr, c.peer);
  }
}

struct ProbeCase {
  std::string method;
  std::string target;
  bool answered;
};

TEST(Heartbeat, AnswersGetAndHeadOfItsPathOnly) {
  // Method and path follow different rules: the path matches without regard to case and without
  // its query, so GET /Ping?x=1 is answered, while the method must match exactly, so "get" goes on
  // to the next handler. A trailing slash makes it another path.
  const ProbeCase cases[] = {
      {"GET", "/ping", true},
      {"HEAD", "/ping", true},
      {"GET", "/PING", true},
      {"GET", "/Ping?x=1", true},
      {"GET", "/pin%67", true},  // the decoded path counts
      {"POST", "/ping", false},
      {"get", "/ping", false},
      {"GET", "/ping/", false},
      {"GET", "/pingx", false},
      {"GET", "/", false},
      {"OPTIONS", "/ping", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::Request r = MakeRequest(c.method, c.target);
    Next next;
    Recorder w;
    testsupport::Run(http::Heartbeat("/ping")(next.handler()), w, r);
    EXPECT_EQ(next.called, !c.answered);
    if (c.answered) {
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.head().Get("Content-Type"), "text/plain");
      EXPECT_EQ(w.body(), ".");
    } else {
      EXPECT_EQ(w.body(), "next");
    }
  }
}

struct TypeCase {
  // 0 stands for no body, which passes even without a type; -1 for a length not known beforehand,
  // which is checked like a body.
  std::int64_t contentLength;
  std::vector<std::string> contentTypes;  // Content-Type fields, in order
  bool passes;
};

TEST(AllowContentType, RefusesBodiesOfOtherTypes) {
  // A value is cut at the first ";" and compared without regard to case, with spaces around the
  // whole field ignored. "application/json ; charset=utf-8" is cut to "application/json " with its
  // trailing space, which matches nothing on the list; "application/jsonx" shows that a prefix is
  // not enough. A missing or empty type is refused once there is a body.
  const TypeCase cases[] = {
      {0, {}, true},
      {0, {"text/plain"}, true},
      {5, {"application/json"}, true},
      {5, {"text/html"}, true},
      {5, {"application/json; charset=utf-8"}, true},
      {5, {"  Application/JSON  "}, true},
      {5, {"TEXT/HTML;charset=utf-8"}, true},
      {-1, {"application/json"}, true},
      {-1, {"text/plain"}, false},  // chunked does not count as empty
      {5, {"text/plain"}, false},
      {5, {}, false},
      {5, {""}, false},
      {5, {"application/json ; charset=utf-8"}, false},  // no second trim before ";"
      {5, {"application/jsonx"}, false},
      {5, {"text/plain", "application/json"}, false},  // only the first value counts
      {5, {"application/json", "text/plain"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.contentTypes) + " length " +
                 std::to_string(c.contentLength));
    http::Request r = MakeRequest("POST", "/x");
    r.contentLength = c.contentLength;
    for (const auto& t : c.contentTypes) r.header.Add("Content-Type", t);
    Next next;
    Recorder w;
    testsupport::Run(
        http::AllowContentType({"application/json", "Text/HTML"})(next.handler()), w, r);
    EXPECT_EQ(next.called, c.passes);
    if (!c.passes) {
      EXPECT_EQ(w.status(), 415);
      EXPECT_EQ(w.body(), "");
      EXPECT_TRUE(w.head().Empty());
    }
  }
}

TEST(NoCache, RemovesValidatorsAndSetsHeaders) {
  http::Request r = MakeRequest("GET", "/");
  r.header.Add("ETag", "\"abc\"");
  r.header.Add("If-Modified-Since", "Thu, 01 Jan 2015 00:00:00 GMT");
  r.header.Add("if-match", "*");
  r.header.Add("If-None-Match", "\"x\"");
  r.header.Add("If-Range", "\"y\"");
  r.header.Add("If-Unmodified-Since", "Thu, 01 Jan 2015 00:00:00 GMT");
  r.header.Add("Accept", "*/*");
  Next next;
  Recorder w;
  // Set before the run, so the stage must replace these values; if it added its own beside them,
  // the Values checks below would see two entries.
  w.Header().Set("Cache-Control", "public");
  w.Header().Set("Expires", "tomorrow");
  testsupport::Run(http::NoCache()(next.handler()), w, r);
  // The asserts stop the test early because the checks after them rest on them: seen is empty
  // unless the handler ran, and Fields()[0] needs an element.
  ASSERT_TRUE(next.called);
  ASSERT_EQ(next.seen.Fields().size(), 1u);
  EXPECT_EQ(next.seen.Fields()[0].name, "Accept");
  const http::Headers& h = w.head();
  EXPECT_EQ(h.Values("Cache-Control"),
            std::vector<std::string_view>{
                "no-cache, no-store, no-transform, must-revalidate, private, max-age=0"});
  EXPECT_EQ(h.Get("Pragma"), "no-cache");
  EXPECT_EQ(h.Get("X-Accel-Expires"), "0");
  EXPECT_EQ(h.Values("Expires"), std::vector<std::string_view>{http::EpochExpires()});
}

TEST(NoCache, KeepsValidatorsWithEmptyValues) {
  http::Request r = MakeRequest("GET", "/");
  r.header.Add("If-None-Match", "");
  Next next;
  Recorder w;
  testsupport::Run(http::NoCache()(next.handler()), w, r);
  EXPECT_TRUE(next.seen.Has("If-None-Match"));
}

TEST(NoCache, EpochIsWrittenInTheLocalZone) {
  // The value is copied at once because setenv may change the storage that getenv points into;
  // afterwards old is only tested for null.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // The same instant in three zones: Berlin is one hour ahead and gives 01:00, New York five hours
  // behind and gives 19:00 on the day before.
  const std::pair<const char*, const char*> zones[] = {
      {"UTC", "Thu, 01 Jan 1970 00:00:00 UTC"},
      {"Europe/Berlin", "Thu, 01 Jan 1970 01:00:00 CET"},
      {"America/New_York", "Wed, 31 Dec 1969 19:00:00 EST"},
  };
  for (const auto& [zone, want] : zones) {
    // No tzset follows, so EpochInLocalZone has to take up the changed TZ by itself on each call.
    setenv("TZ", zone, 1);
    EXPECT_EQ(http::EpochInLocalZone(), want) << zone;
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

struct RecorderCase {
  std::string name;
  std::vector<int> ops;  // a status to write, or 0 for a body write of "x"
  // 0 means that no status was ever written; a body write with no status before it counts as 200.
  int recorded;
  std::string body;
};

TEST(StatusRecorder, RecordsTheFirstStatus) {
  const RecorderCase cases[] = {
      {"nothing", {}, 0, ""},
      {"body only", {0}, 200, "x"},
      {"status then body", {404, 0}, 404, "x"},
      {"second status ignored", {404, 500, 0}, 404, "x"},
      {"body then status", {0, 500}, 200, "x"},
      {"status only", {204}, 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder inner;
    http::StatusRecorder rec(inner);
    http::Handler h = [&](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
      for (int op : c.ops) {
        if (op == 0) co_await rec.Write("x");
        else rec.WriteHeader(op);
      }
    };
    http::Request r;
    testsupport::Run(h, rec, r);
    EXPECT_EQ(rec.Status(), c.recorded);
    EXPECT_EQ(inner.status(), c.recorded);
    EXPECT_EQ(inner.statuses().size(), c.recorded == 0 ? 0u : 1u);  // later heads are not passed on
    EXPECT_EQ(inner.body(), c.body);
    // Same address, so a header set through the recorder lands in the wrapped writer with no
    // copying step.
    EXPECT_EQ(&rec.Header(), &inner.Header());
  }
}

}  // namespace
