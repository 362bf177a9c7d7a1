/*
 * Runs requests through the handler from profilerHandler() in-process and compares the recorded
 * status, headers and body with exact expected texts. Where a handler waits for a sampling window,
 * a ScriptedTransport notes the requested duration and decides whether the wait completes, stops
 * early or throws, so a window of a century costs no time. The CPU profiler and the tracer are
 * process-wide, so a test that starts one directly must stop it before the next request needs it.
 * The plain tests check the JSON and HTML builders with hand-made input, apart from the routing.
 */
#include <lumaris/server/profiler.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <lumaris/prof/cpu.h>
#include <lumaris/prof/memory.h>
#include <lumaris/prof/named.h>
#include <lumaris/prof/trace.h>
#include <lumaris/server/profiler-index.h>
#include <lumaris/server/profiler-vars.h>
#include <lumaris/strings/json.h>
#include "tests/server/profiler-fixture.h"

namespace server {
namespace {

using profilertest::MakeRequest;
using profilertest::ScriptedTransport;
using testsupport::Recorder;

constexpr const char* kNotFound = "404 page not found\n";
constexpr const char* kMovedToIndex = "<a href=\"/profiler/pprof/\">Moved Permanently</a>.\n\n";

// The epoch as the no-cache stage writes it, in this process's zone.
std::string epochInLocalZone() {
  // The result depends on the zone of the machine: under UTC it is "Thu, 01 Jan 1970 00:00:00
  // UTC", while a zone five hours behind gives 19:00:00 on Wed, 31 Dec 1969. A fixed text would
  // therefore fail outside one zone.
  const std::time_t epoch = 0;
  std::tm local{};
  localtime_r(&epoch, &local);
  char text[64];
  // If the text did not fit, strftime would return 0 and leave the buffer's contents unspecified;
  // the usual form takes about 30 of the 64 bytes.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %Z", &local);
  return text;
}

// Gives each test its own handler and the shared checks for the three kinds of answer: uncached,
// error and attachment.
class ProfilerTest : public testing::Test {
 protected:
  // Runs one request to its end and returns what was recorded. An exception from the handler
  // passes through to the caller, which the test of failing windows depends on. Tests that look at
  // the waits keep the transport themselves, since the request holds a bare pointer to it.
  Recorder serve(const std::string& method, const std::string& target,
                 ScriptedTransport* transport = nullptr) {
    http::Request r = MakeRequest(method, target);
    r.transport = transport;
    Recorder w;
    testsupport::Run(handler_, w, r);
    return w;
  }

  // The route table applies this to redirects, 404 and 405 answers as well as to pages, so the
  // headers have to be set ahead of routing and not by single handlers.
  static void expectNoCache(const Recorder& w) {
    EXPECT_EQ(w.head().Get("Cache-Control"),
              "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
    EXPECT_EQ(w.head().Get("Pragma"), "no-cache");
    EXPECT_EQ(w.head().Get("X-Accel-Expires"), "0");
    EXPECT_EQ(w.head().Get("Expires"), epochInLocalZone());
  }

  // The text is given without its line end; the newline is added in the body check.
  // Content-Disposition must be absent, or a browser would save the error message as if it were
  // the profile.
  static void expectError(const Recorder& w, int status, const std::string& text) {
    EXPECT_EQ(w.status(), status);
    EXPECT_EQ(w.head().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.head().Get("X-Profiler-Error"), "1");
    EXPECT_FALSE(w.head().Has("Content-Disposition"));
    EXPECT_EQ(w.body(), text + "\n");
  }

  // The status check prints the body because a failed profile request carries its reason there.
  // The ASSERT below returns from this helper alone; the calling test goes on.
  static void expectAttachment(const Recorder& w, const std::string& filename) {
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.head().Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(w.head().Get("Content-Disposition"), "attachment; filename=\"" + filename + "\"");
    EXPECT_EQ(w.head().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.head().Has("X-Profiler-Error"));
    ASSERT_GE(w.body().size(), 2u);
    // 0x1f 0x8b are the two bytes that open each gzip stream. Neither is zero, so the comparison
    // with a C string literal covers both.
    EXPECT_EQ(w.body().substr(0, 2), "\x1f\x8b") << "not gzip";
  }

  // Built anew for each test, because GoogleTest constructs a fixture per test; the requests
  // within one test share it.
  http::Handler handler_ = profilerHandler();
};

// Pins the routing rules that are easy to change by accident. The redirect from /profiler accepts
// GET and answers HEAD, POST and PUT with 405, while the one from /profiler/pprof takes each
// listed method and writes a Content-Type for GET and HEAD but not for DELETE or OPTIONS. Below
// /profiler/pprof/ an unknown name, another letter case or a trailing slash gives the index page
// with 200, not a 404.
TEST_F(ProfilerTest, RoutesAnswerWithTheirStatusHeadersAndBody) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;     // nullptr: no Location header
    const char* contentType;  // nullptr: none
    bool nosniff;
    const char* body;  // nullptr: not checked here
  };
  // The query is carried over to the new target as it is in the header, but its & becomes &amp; in
  // the link of the body.
  const Case cases[] = {
      {"GET",
       "/profiler",
       301,
       "/profiler/pprof/",
       "text/html; charset=utf-8",
       false,
       kMovedToIndex},
      {"GET",
       "/profiler/",
       301,
       "/profiler/pprof/",
       "text/html; charset=utf-8",
       false,
       kMovedToIndex},
      {"GET",
       "/profiler?a=1",
       301,
       "/profiler/pprof/?a=1",
       "text/html; charset=utf-8",
       false,
       "<a href=\"/profiler/pprof/?a=1\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/profiler", 405, nullptr, nullptr, false, ""},
      {"POST", "/profiler", 405, nullptr, nullptr, false, ""},
      {"PUT", "/profiler/", 405, nullptr, nullptr, false, ""},
      {"GET",
       "/profiler/pprof",
       301,
       "/profiler/pprof/",
       "text/html; charset=utf-8",
       false,
       kMovedToIndex},
      {"GET",
       "/profiler/pprof?debug=1&seconds=2",
       301,
       "/profiler/pprof/?debug=1&seconds=2",
       "text/html; charset=utf-8",
       false,
       "<a href=\"/profiler/pprof/?debug=1&amp;seconds=2\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/profiler/pprof", 301, "/profiler/pprof/", "text/html; charset=utf-8", false, ""},
      {"DELETE", "/profiler/pprof", 301, "/profiler/pprof/", nullptr, false, ""},
      {"OPTIONS", "/profiler/pprof?x", 301, "/profiler/pprof/?x", nullptr, false, ""},
      {"GET", "/profiler/pprof/", 200, nullptr, "text/html; charset=utf-8", true, nullptr},
      {"POST", "/profiler/pprof/", 200, nullptr, "text/html; charset=utf-8", true, nullptr},
      {"GET", "/profiler/pprof/nosuch", 200, nullptr, "text/html; charset=utf-8", true, nullptr},
      {"GET", "/profiler/pprof/Heap", 200, nullptr, "text/html; charset=utf-8", true, nullptr},
      {"GET", "/profiler/pprof/heap/", 200, nullptr, "text/html; charset=utf-8", true, nullptr},
      {"GET", "/profiler/pprof/cmdline/", 200, nullptr, "text/html; charset=utf-8", true, nullptr},
      {"GET", "/profiler/pprof/a/b/c", 200, nullptr, "text/html; charset=utf-8", true, nullptr},
      {"GET",
       "/profiler/pprof/symbol",
       200,
       nullptr,
       "text/plain; charset=utf-8",
       true,
       "num_symbols: 1\n"},
      {"GET", "/profiler/nosuch", 404, nullptr, "text/plain; charset=utf-8", true, kNotFound},
      {"GET", "/profiler/Pprof/", 404, nullptr, "text/plain; charset=utf-8", true, kNotFound},
      {"GET", "/profiler/vars/", 404, nullptr, "text/plain; charset=utf-8", true, kNotFound},
      {"GET", "/profiler/pprofx", 404, nullptr, "text/plain; charset=utf-8", true, kNotFound},
      {"GET", "/profiler/vars", 200, nullptr, "application/json", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Recorder w = serve(c.method, c.target);
    EXPECT_EQ(w.status(), c.status);
    expectNoCache(w);
    // A null location is a check of its own: the header must be absent, not merely unchecked. The
    // content type below works the same way, whereas a null body skips the comparison.
    if (c.location) {
      EXPECT_EQ(w.head().Get("Location"), c.location);
    } else {
      EXPECT_FALSE(w.head().Has("Location"));
    }
    if (c.contentType) {
      EXPECT_EQ(w.head().Get("Content-Type"), c.contentType);
    } else {
      EXPECT_FALSE(w.head().Has("Content-Type"));
    }
    EXPECT_EQ(w.head().Get("X-Content-Type-Options"), c.nosniff ? "nosniff" : "");
    if (c.body) {
      EXPECT_EQ(w.body(), c.body);
    }
    // A row with status 200 must name a content type, since a std::string is built from it here; a
    // null pointer would be undefined behaviour. The status test comes first and keeps the
    // redirect and 405 rows without a type away from it.
    if (c.status == 200 && std::string(c.contentType).starts_with("text/html")) {
      EXPECT_NE(w.body().find("tasks?debug=2"), std::string::npos) << "not the index page";
    }
  }
}

// Three spellings of one target are told apart: as the client sent it, as the Location header has
// it and as the HTML link has it.
TEST_F(ProfilerTest, RedirectTargetKeepsThePathAsSentAndEscapesForHeaderAndHtml) {
  struct Case {
    const char* target;
    const char* location;
    const char* href;  // the target as it appears in the body's link
  };
  // %69 is the letter i, so the path matches the route once decoded, yet the redirect repeats %69.
  // The raw bytes C3 A9 turn into %C3%A9 in both places. Quotes and angle brackets stay raw in the
  // header and become entities in the body, and the dots and double slash inside a query are not
  // normalised.
  const Case cases[] = {
      // Escapes the client sent stay as they were.
      {"/prof%69ler/pprof", "/prof%69ler/pprof/", "/prof%69ler/pprof/"},
      {"/profiler/pprof?q=\xc3\xa9", "/profiler/pprof/?q=%C3%A9", "/profiler/pprof/?q=%C3%A9"},
      {"/profiler/pprof?a=<\"b\">&c='d'",
       "/profiler/pprof/?a=<\"b\">&c='d'",
       "/profiler/pprof/?a=&lt;&#34;b&#34;&gt;&amp;c=&#39;d&#39;"},
      {"/profiler/pprof?p=/../x//y", "/profiler/pprof/?p=/../x//y", "/profiler/pprof/?p=/../x//y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Recorder w = serve("GET", c.target);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.head().Get("Location"), c.location);
    EXPECT_EQ(w.body(), std::string("<a href=\"") + c.href + "\">Moved Permanently</a>.\n\n");
  }
}

TEST_F(ProfilerTest, CommandLineIsTheProcessArgumentsJoinedByZeroBytes) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a string.
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(raw.empty());
  ASSERT_EQ(raw.back(), '\0');
  // The kernel ends each argument with a zero byte, while the handler puts zero bytes between
  // them: "a\0b\0" in the file is "a\0b" in the answer. The check above makes sure that the byte
  // removed is that terminator.
  raw.pop_back();
  const Recorder w = serve("GET", "/profiler/pprof/cmdline");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.head().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.head().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body(), raw);
}

TEST_F(ProfilerTest, ExportedVariablesAreCmdlineThenMemstats) {
  const Recorder w = serve("GET", "/profiler/vars");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.head().Get("Content-Type"), "application/json");
  EXPECT_FALSE(w.head().Has("X-Content-Type-Options"));
  std::string cmdline = "\"cmdline\": [";
  // Rebuilds the expected list from processArguments(), with a comma and no blank between items
  // and the same HTML-safe escaping as the page, so the test holds for whatever command line
  // started it.
  for (std::size_t i = 0; i < processArguments().size(); ++i) {
    cmdline +=
        (i ? "," : "") + strings::JSONString(processArguments()[i], strings::JSONEscape::kHTMLSafe);
  }
  cmdline += "]";
  const std::string head = "{\n" + cmdline + ",\n\"memstats\": {";
  ASSERT_EQ(w.body().substr(0, head.size()), head);
  EXPECT_TRUE(w.body().ends_with("}\n}\n")) << w.body();
  // The body ends in "}\n}\n", which puts the newline after memstats at size - 3. If the first
  // newline after the opening is that one, none lies inside the memstats object.
  EXPECT_EQ(w.body().find('\n', head.size()), w.body().size() - 3)
      << "memstats is not one compact line";
}

TEST(ProfilerVarsTest, JsonShapeAndStringEscapes) {
  EXPECT_EQ(varsJson({"lumaris", "serve"}, "{\"allocated\":1}"),
            "{\n\"cmdline\": [\"lumaris\",\"serve\"],\n\"memstats\": {\"allocated\":1}\n}\n");
  EXPECT_EQ(varsJson({}, "{}"), "{\n\"cmdline\": [],\n\"memstats\": {}\n}\n");
  // The arguments are strings safe inside HTML (the rules themselves: tests/strings).
  EXPECT_EQ(
      varsJson({"<a>&", "\xe2\x80\xa8\xff\n"}, "{}"),
      "{\n\"cmdline\": [\"\\u003ca\\u003e\\u0026\",\"\\u2028\\ufffd\\n\"],\n\"memstats\": {}\n}\n");
}

TEST(ProfilerIndexTest, PageListsEveryEntryInOrderWithLinksCountsAndDescriptions) {
  const std::vector<IndexEntry> entries = indexEntries();
  std::vector<std::string> names;
  for (const IndexEntry& e : entries) names.push_back(e.name);
  const std::vector<std::string> expected = {
      "allocs", "block", "cmdline", "heap", "mutex", "profile", "tasks", "threadcreate", "trace"};
  EXPECT_EQ(names, expected);
  for (const IndexEntry& e : entries) {
    // A count belongs to an entry exactly when a named profile of that name exists, so adding a
    // named profile without a count, or a count without one, fails here.
    const bool named = prof::FindNamedProfile(e.name) != nullptr;
    EXPECT_EQ(e.count.has_value(), named) << e.name;
    EXPECT_FALSE(e.description.empty()) << e.name;
  }

  // Made-up entries show the escaping, which the real names would not reveal: "b<x>" needs it both
  // in the link and in its text. An entry without a count keeps an empty cell, so the columns
  // still line up.
  const std::string page =
      indexPage({{"b<x>", 7, "the \"b\" & more"}, {"zeta", std::nullopt, "last"}});
  EXPECT_NE(
      page.find("<td class=\"count\">7</td><td><a href=\"b&lt;x&gt;?debug=1\">b&lt;x&gt;</a>"),
      std::string::npos)
      << page;
  EXPECT_NE(page.find("<td class=\"count\"></td><td><a href=\"zeta?debug=1\">zeta</a>"),
            std::string::npos);
  EXPECT_NE(page.find("the &#34;b&#34; &amp; more"), std::string::npos);
  // The page keeps the order it is given; it follows that the sorting seen in the first half comes
  // from indexEntries().
  EXPECT_LT(page.find("b&lt;x&gt;?debug=1"), page.find("zeta?debug=1"));
  EXPECT_NE(page.find("<a href=\"tasks?debug=2\">"), std::string::npos);
}

TEST_F(ProfilerTest, IndexWriteFailureIsOneLineOnStandardError) {
  http::Request r = MakeRequest("GET", "/profiler/pprof/");
  Recorder w;
  w.failFromWrite = 1;
  // Capture has to begin before the request runs and ends when the text is fetched; output in
  // between does not reach the terminal.
  testing::internal::CaptureStderr();
  testsupport::Run(handler_, w, r);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status(), 200);
  ASSERT_FALSE(err.empty());
  // The first newline being the last character proves that there is exactly one line. The check
  // for an empty text comes before it because size() - 1 would wrap around at zero.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_NE(err.find("profile index"), std::string::npos) << err;
  EXPECT_NE(err.find(boost::system::error_code(boost::asio::error::broken_pipe).message()),
            std::string::npos);
  // The server's own form: a local date and time first.
  EXPECT_EQ(err[4], '/');
  // A date written as YYYY/MM/DD has its slashes at index 4 and 7.
  EXPECT_EQ(err[7], '/');
}

TEST_F(ProfilerTest, CpuProfileWindowFollowsSecondsAndSendsAProfile) {
  using std::chrono::seconds;
  struct Case {
    const char* query;
    std::chrono::nanoseconds window;
  };
  // Whole positive numbers count, with an optional plus sign (%2B); zero, negatives, fractions and
  // words fall back to 30 seconds. The twenty nines do not fit a 64-bit integer and fall back too.
  // The largest 64-bit value does parse, but would overflow as nanoseconds, so it is cut to 36525
  // days, which is 100 years.
  const Case cases[] = {
      {"", seconds(30)},
      {"?seconds=2", seconds(2)},
      {"?seconds=%2B3", seconds(3)},
      {"?seconds=0", seconds(30)},
      {"?seconds=-4", seconds(30)},
      {"?seconds=1.5", seconds(30)},
      {"?seconds=abc", seconds(30)},
      {"?seconds=99999999999999999999", seconds(30)},
      {"?seconds=9223372036854775807", std::chrono::hours(24 * 36525)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // A new transport for each case keeps waits down to the one entry this request made; the
    // comparison below also fails on a second wait.
    ScriptedTransport t;
    const Recorder w = serve("GET", std::string("/profiler/pprof/profile") + c.query, &t);
    expectAttachment(w, "profile");
    EXPECT_EQ(t.waits, std::vector<std::chrono::nanoseconds>{c.window});
  }
  // A client gone before the window ends still gets what was sampled.
  ScriptedTransport gone;
  // An interrupted CPU window is still a success, unlike an interrupted delta profile, which has
  // no second reading and answers 500.
  gone.waitCompletes = false;
  expectAttachment(serve("GET", "/profiler/pprof/profile?seconds=5", &gone), "profile");
}

TEST_F(ProfilerTest, TraceWindowFollowsFractionalSecondsAndSendsJson) {
  using std::chrono::milliseconds;
  struct Case {
    const char* query;
    std::chrono::nanoseconds window;
  };
  // Fractions are valid here, unlike for the CPU profile: 0.25 gives 250 ms. Zero, negatives, nan
  // and unreadable text fall back to one second, and infinity is cut to the same 100 years.
  const Case cases[] = {
      {"", milliseconds(1000)},
      {"?seconds=0.25", milliseconds(250)},
      {"?seconds=2", milliseconds(2000)},
      {"?seconds=0", milliseconds(1000)},
      {"?seconds=-1.5", milliseconds(1000)},
      {"?seconds=nan", milliseconds(1000)},
      {"?seconds=x1", milliseconds(1000)},
      {"?seconds=inf", std::chrono::hours(24 * 36525)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ScriptedTransport t;
    const Recorder w = serve("GET", std::string("/profiler/pprof/trace") + c.query, &t);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.head().Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(w.head().Get("Content-Disposition"), "attachment; filename=\"trace\"");
    EXPECT_EQ(w.head().Get("X-Content-Type-Options"), "nosniff");
    // The trace is sent as plain JSON under a binary content type, so expectAttachment, which
    // wants gzip, cannot be used.
    EXPECT_NE(w.body().find("\"traceEvents\""), std::string::npos) << w.body();
    EXPECT_EQ(t.waits, std::vector<std::chrono::nanoseconds>{c.window});
  }
}

TEST_F(ProfilerTest, BusyProfilerOrTracerAnswersTheErrorAtOnce) {
  // Taking the profiler directly makes the request find it busy, without a second request running
  // at the same time.
  ASSERT_TRUE(prof::StartCpuProfile());
  ScriptedTransport t;
  Recorder w = serve("GET", "/profiler/pprof/profile?seconds=5", &t);
  // Stopped before the answer is checked, so a failed expectation cannot leave the profiler
  // running for later tests.
  prof::StopCpuProfile();
  expectError(w, 500, "Could not enable CPU profiling: cpu profiling already in use");
  EXPECT_EQ(w.head().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(t.waits.empty()) << "waited although the profiler was busy";

  ASSERT_TRUE(prof::StartTrace());
  w = serve("GET", "/profiler/pprof/trace?seconds=5", &t);
  prof::StopTrace();
  expectError(w, 500, "Could not enable tracing: tracing is already enabled");
  // The same transport served both requests, so an empty list shows that neither of them waited.
  EXPECT_TRUE(t.waits.empty());
}

// A wait that throws leaves the handler in the middle of its window. If the profiler or tracer
// were not stopped on that path, the second request would get the busy error instead of 200.
TEST_F(ProfilerTest, FailedWindowReleasesTheProfilerAndTheTracer) {
  for (const char* target :
       {"/profiler/pprof/profile?seconds=1", "/profiler/pprof/trace?seconds=1"}) {
    SCOPED_TRACE(target);
    ScriptedTransport failing;
    failing.waitFails = true;
    EXPECT_THROW(serve("GET", target, &failing), std::runtime_error);
    ScriptedTransport t;
    EXPECT_EQ(serve("GET", target, &t).status(), 200) << "still taken after the failed request";
  }
}

TEST_F(ProfilerTest, NamedProfilesInBinaryAndTextForm) {
  for (const char* name : {"tasks", "threadcreate", "mutex", "block", "heap", "allocs"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("/profiler/pprof/") + name;
    const bool heapView = std::string(name) == "heap" || std::string(name) == "allocs";
    // Heap and allocs depend on how the program was built, so without heap profiling the test
    // expects the error answer and goes on to the next name.
    if (heapView && !prof::HeapProfilingAvailable()) {
      const Recorder w = serve("GET", path);
      expectError(w, 500, "heap profiling is not available in this build");
      EXPECT_EQ(w.head().Get("X-Content-Type-Options"), "nosniff");
      continue;
    }
    // Each of these selects the binary form: a debug value that is zero or no number counts as
    // none, and an empty seconds value does not ask for a delta profile, as the file name without
    // "-delta" shows.
    for (const char* query : {"", "?debug=0", "?debug=x", "?seconds=", "?gc=1"}) {
      SCOPED_TRACE(query);
      expectAttachment(serve("GET", path + query), name);
    }
    // Any non-zero number selects text, negative ones included.
    for (const char* query : {"?debug=1", "?debug=2", "?debug=-1"}) {
      SCOPED_TRACE(query);
      const Recorder w = serve("GET", path + query);
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.head().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.head().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(w.head().Has("Content-Disposition"));
      EXPECT_FALSE(w.body().empty());
    }
  }
}

TEST_F(ProfilerTest, DeltaProfileChecksItsParametersInOrder) {
  struct Case {
    const char* query;
    int status;
    const char* text;  // nullptr: the delta profile itself
  };
  const char* kInvalid = "invalid value for \"seconds\" - must be a positive integer";
  const char* kIncompatible = "seconds and debug params are incompatible";
  // The seconds value is checked before the combination with debug: seconds=0&debug=1 reports the
  // invalid number, seconds=2&debug=1 the incompatible pair. A debug of 0 or zz counts as absent,
  // so those requests pass.
  const Case cases[] = {
      {"?seconds=0", 400, kInvalid},
      {"?seconds=-2", 400, kInvalid},
      {"?seconds=1.5", 400, kInvalid},
      {"?seconds=abc", 400, kInvalid},
      {"?seconds=+", 400, kInvalid},
      {"?seconds=0&debug=1", 400, kInvalid},
      {"?seconds=2&debug=1", 400, kIncompatible},
      {"?debug=2&seconds=1", 400, kIncompatible},
      {"?seconds=1&debug=0", 200, nullptr},
      {"?seconds=1&debug=zz", 200, nullptr},
      {"?seconds=%2B1", 200, nullptr},
  };
  for (const char* name : {"mutex", "tasks"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + c.query);
      ScriptedTransport t;
      const Recorder w = serve("GET", std::string("/profiler/pprof/") + name + c.query, &t);
      if (c.text) {
        expectError(w, c.status, c.text);
        EXPECT_EQ(w.head().Get("X-Content-Type-Options"), "nosniff");
        // A refused request must not have started its window.
        EXPECT_TRUE(t.waits.empty());
      } else {
        // The suffix in the file name tells the difference over a window from the plain profile.
        expectAttachment(w, std::string(name) + "-delta");
        EXPECT_EQ(t.waits, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)});
      }
    }
  }
}

TEST_F(ProfilerTest, DeltaProfileEndsWithAnErrorWhenTheClientGoesAway) {
  ScriptedTransport t;
  // The wait is begun with its full three seconds but reports that the client left; the answer is
  // then an error and no partial difference.
  t.waitCompletes = false;
  const Recorder w = serve("GET", "/profiler/pprof/block?seconds=3", &t);
  expectError(w, 500, "request canceled: the client went away");
  EXPECT_EQ(t.waits, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(3)});
}

}  // namespace
}  // namespace server
