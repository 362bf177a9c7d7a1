// The router in process: stage order and composition, static and catch-all patterns, methods,
// mounts with the remaining path, the routing path rule and the router's own answers; and its
// chain's marks when a server's connection runs it.
#include <lumaris/http/router.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <lumaris/http/server.h>
#include <lumaris/http/stages.h>
#include <lumaris/task/registry.h>
#include <lumaris/task/span.h>
#include "tests/support/http-client.h"
#include "tests/support/recorder.h"

namespace {

using testsupport::MakeRequest;
using testsupport::Recorder;

// Builds a handler whose body shows which route ran and the routePath it saw, joined by a bar:
// answer("a") gives "a|" outside a mount, where routePath is empty. The coroutine reads text from
// the closure and not from its own frame, so the stored handler has to outlive the running
// coroutine.
http::Handler answer(std::string text) {
  return [text](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    co_await w.Write(text + "|" + r.routePath);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // The inner router gets its stage and routes before AsHandler is taken from it for the mount;
  // stages come first because Use throws on a router that has already run.
  void SetUp() override {
    sub_.Use(http::NoCache());
    // Registered for GET alone, so that a HEAD on the mount point reaches the inner router and
    // gets its 405.
    sub_.Handle("GET", "/", answer("sub-root"));
    sub_.HandleAll("/pprof/*", answer("sub-index"));
    sub_.HandleAll("/pprof/cmdline", answer("sub-cmdline"));

    router_.HandleAll("/", answer("root"));
    router_.HandleAll("/a", answer("a"));
    router_.HandleAll("/a b", answer("a-space"));
    router_.Handle("GET", "/b", answer("b-get"));
    router_.Handle("PUT", "/b", answer("b-put"));
    // The catch-all is registered before the static route beneath it, so "/c/d" answering c-d
    // shows that the order of registration does not decide between them.
    router_.HandleAll("/c/*", answer("c-any"));
    router_.HandleAll("/c/d", answer("c-d"));
    router_.Mount("/profiler", sub_.AsHandler());
  }

  // Runs one request through the outer router and returns what the recorder took down. The mount
  // sets routePath for the inner router, for example to "/pprof/", and has to put it back, so the
  // check after the run covers each request sent through here.
  Recorder serve(http::Request r) {
    Recorder w;
    testsupport::Run(
        [this](http::ResponseWriter& out, http::Request& in) { return router_.Serve(out, in); },
        w,
        r);
    EXPECT_TRUE(r.routePath.empty()) << "a mount must give the routing path back";
    return w;
  }

  http::Router sub_;
  http::Router router_;
};

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;  // handler text and the routePath it saw
};

// Status and body are compared whole, so a row checks the chosen route and the remaining path
// together. A 405 has an empty body. PROPFIND gets 405 even on a path nobody registered, where GET
// gets 404.
TEST_F(RouterTest, RoutesByPathAndMethod) {
  const RouteCase cases[] = {
      {"GET", "/a", 200, "a|"},
      {"POST", "/a", 200, "a|"},
      {"TRACE", "/a?x=1", 200, "a|"},
      {"GET", "/", 200, "root|"},
      {"GET", "/b", 200, "b-get|"},
      {"PUT", "/b", 200, "b-put|"},
      {"POST", "/b", 405, ""},
      {"get", "/a", 405, ""},  // methods match exactly
      {"PROPFIND", "/nosuch", 405, ""},
      {"GET", "/a/", 404, "404 page not found\n"},  // no trailing-slash redirects
      {"GET", "/A", 404, "404 page not found\n"},
      {"GET", "/c", 404, "404 page not found\n"},
      {"GET", "/c/", 200, "c-any|"},
      {"GET", "/c/x/y", 200, "c-any|"},
      {"GET", "/c/d", 200, "c-d|"},  // a static route wins over the catch-all
      {"GET", "/c/d/", 200, "c-any|"},
      {"GET", "/a%20b", 200, "a-space|"},  // an escape that decoding reproduces: decoded path
      {"GET", "/c%2Fd", 404, "404 page not found\n"},  // an escaped slash: routed as sent
      {"GET", "/%61", 404, "404 page not found\n"},
      {"GET", "/profiler", 200, "sub-root|/"},
      {"GET", "/profiler/", 200, "sub-root|/"},
      {"GET", "/profiler/pprof/", 200, "sub-index|/pprof/"},
      {"DELETE", "/profiler/pprof/heap?debug=1", 200, "sub-index|/pprof/heap"},
      {"GET", "/profiler/pprof/cmdline", 200, "sub-cmdline|/pprof/cmdline"},
      {"GET", "/profiler/x", 404, "404 page not found\n"},
      {"HEAD", "/profiler", 405, ""},
      {"GET", "/profilers", 404, "404 page not found\n"},
      {"GET", "/Profiler", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Recorder w = serve(MakeRequest(c.method, c.target));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
}

// Both forms of the path are cleared, since routing uses the decoded one for some requests and the
// one sent for others.
TEST_F(RouterTest, EmptyPathRoutesAsRoot) {
  http::Request r = MakeRequest("GET", "/");
  r.rawPath.clear();
  r.path.clear();
  EXPECT_EQ(serve(std::move(r)).body(), "root|");
}

// The 404 is a text answer with its own headers, while the 405 is bare: no header at all and no
// body.
TEST_F(RouterTest, AnswersOfTheRouter) {
  Recorder notFound = serve(MakeRequest("GET", "/nosuch"));
  EXPECT_EQ(notFound.status(), 404);
  EXPECT_EQ(notFound.head().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(notFound.head().Get("X-Content-Type-Options"), "nosniff");

  Recorder notAllowed = serve(MakeRequest("POST", "/b"));
  EXPECT_EQ(notAllowed.status(), 405);
  EXPECT_TRUE(notAllowed.head().Empty());
  EXPECT_EQ(notAllowed.body(), "");
}

// Neither target reaches a route of the inner router, yet its NoCache stage has run on both
// answers. The outer router's own 404 must stay without the header, or the stage would have leaked
// out of its mount.
TEST_F(RouterTest, SubTreeAnswersCarryItsStages) {
  for (const char* target : {"/profiler", "/profiler/nosuch"}) {
    SCOPED_TRACE(target);
    Recorder w = serve(MakeRequest("HEAD", target));
    EXPECT_EQ(w.head().Get("Pragma"), "no-cache");
  }
  EXPECT_FALSE(serve(MakeRequest("GET", "/nosuch")).head().Has("Pragma"));
}

// A stage that notes its name on the way in and out.
http::Middleware tracing(std::string name, std::vector<std::string>& log, int& factoryRuns) {
  // The log and the counter are held by reference and must outlive the router that takes this
  // stage. The outer lambda runs when the chain is composed, the inner one for each request, which
  // is why only the outer one counts.
  return [name, &log, &factoryRuns](http::Handler next) -> http::Handler {
    ++factoryRuns;
    return [name, &log, next](http::ResponseWriter& w,
                              http::Request& r) -> boost::asio::awaitable<void> {
      log.push_back(name + ">");
      // An exception from the rest of the chain passes straight through here, so the closing mark
      // is logged only when the rest returned normally.
      co_await next(w, r);
      log.push_back("<" + name);
    };
  };
}

TEST(RouterChain, StagesWrapInOrderAndAreComposedOnce) {
  std::vector<std::string> log;
  int factoryRuns = 0;
  http::Router router;
  router.Use(tracing("one", log, factoryRuns));
  router.Use("two", tracing("two", log, factoryRuns));
  router.HandleAll("/x",
                   [&log](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
                     log.push_back("handler");
                     co_return;
                   });
  // Both factories have run by now, before any request; the same check after two requests shows
  // that serving does not compose the chain again.
  EXPECT_EQ(factoryRuns, 2);
  // The second target matches no route, so the stages run around the router's own 404 and the log
  // gains four entries with no "handler" between them.
  for (const char* target : {"/x", "/nosuch"}) {
    Recorder w;
    http::Request r = MakeRequest("GET", target);
    testsupport::Run(router.AsHandler(), w, r);
  }
  EXPECT_EQ(factoryRuns, 2);
  const std::vector<std::string> want = {
      "one>", "two>", "handler", "<two", "<one", "one>", "two>", "<two", "<one"};
  EXPECT_EQ(log, want);
  // A stage can no longer be added once the chain has been run. The unnamed stage is still listed,
  // as an empty name in its place.
  EXPECT_THROW(router.Use(tracing("late", log, factoryRuns)), std::logic_error);
  EXPECT_EQ(router.StageNames(), (std::vector<std::string_view>{"", "two"}))
      << "the chain as it stands, in order";
}

TEST(RouterChain, ServeWithoutRoutesAnswersNotFoundThroughTheStages) {
  std::vector<std::string> log;
  int factoryRuns = 0;
  http::Router router;
  router.Use(tracing("only", log, factoryRuns));
  Recorder w;
  http::Request r = MakeRequest("GET", "/");
  // Serve is called directly, without AsHandler and without a route, and still has to go through
  // the stage.
  testsupport::Run(
      [&](http::ResponseWriter& out, http::Request& in) { return router.Serve(out, in); }, w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(log, (std::vector<std::string>{"only>", "<only"}));
}

// Span events of one test, as "+name" and "-name".
class SpanLog final : public task::SpanObserver {
 public:
  // SetSpanObserver gives back the observer it replaces. The destructor puts that one in place
  // again, so the log gets events during its own lifetime and leaves the setting as it found it.
  SpanLog() : previous_(task::SetSpanObserver(this)) {}
  ~SpanLog() override { task::SetSpanObserver(previous_); }
  // The observer is registered by address, so a copy would not be the object that gets the events,
  // and its destructor would reset the observer a second time.
  SpanLog(const SpanLog&) = delete;
  SpanLog& operator=(const SpanLog&) = delete;
  void Begin(std::string_view name, std::uint64_t, int) override {
    std::lock_guard lock(mu_);
    events.push_back("+" + std::string(name));
  }
  void End(std::string_view name, std::uint64_t, int) override {
    std::lock_guard lock(mu_);
    events.push_back("-" + std::string(name));
  }
  // For events told on another thread (a server's worker).
  std::vector<std::string> Events() {
    // Returns a copy made under the lock, so the caller can compare it while a worker goes on
    // adding events.
    std::lock_guard lock(mu_);
    return events;
  }
  std::vector<std::string> events;

 private:
  task::SpanObserver* previous_;
  std::mutex mu_;
};

// The stages and route the task is in, as the tasks profile shows them.
std::vector<std::string> chainOf(const task::Task& t) {
  // The optional keeps a task that is not registered apart from a registered one whose chain is
  // empty, which the tests expect after a run.
  std::optional<std::vector<std::string>> chain;
  task::ForEach([&](const task::Snapshot& s) {
    if (s.id == t.id) chain = s.chain;
  });
  EXPECT_TRUE(chain) << "the task is not registered";
  return chain.value_or(std::vector<std::string>{});
}

// Stages of both forms, plain and working on after the rest: each is marked from its entry until
// it has returned, in the task and in the spans, whether the route answers or fails.
TEST(RouterChain, StagesAreMarkedFromTheirEntryUntilTheyReturn) {
  // Registered by hand, as no server does it here; the requests below point to it through r.task,
  // and chainOf finds it by its id.
  task::Task t;
  task::Register(t);
  std::vector<std::vector<std::string>> seen;
  http::Router router;
  router.Use("plain", http::Stage([](http::ResponseWriter& w, http::Request& r, http::Next next) {
               return next(w, r);
             }));
  router.Use("after",
             http::Stage([&](http::ResponseWriter& w,
                             http::Request& r,
                             http::Next next) -> boost::asio::awaitable<void> {
               co_await next(w, r);
               // Tells the chain that everything after this stage has returned, so the snapshot on
               // the next line holds just "plain" and "after".
               next.Returned(r);
               seen.push_back(chainOf(t));
             }));
  // The middleware form calls no Returned itself, yet by the time next has finished, "inner" and
  // "/x" must be gone from the task's chain.
  router.Use("handed", [&](http::Handler next) -> http::Handler {
    return [&, next](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
      co_await next(w, r);
      seen.push_back(chainOf(t));
    };
  });
  router.Use("inner", http::Stage([](http::ResponseWriter& w, http::Request& r, http::Next next) {
               return next(w, r);
             }));
  router.HandleAll("/x",
                   [&](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
                     seen.push_back(chainOf(t));
                     if (r.method == "POST") throw std::runtime_error("route failed");
                     co_await w.Write("x");
                   });
  const std::vector<std::string> spans = {"+plain",
                                          "+after",
                                          "+handed",
                                          "+inner",
                                          "+/x",
                                          "-/x",
                                          "-inner",
                                          "-handed",
                                          "-after",
                                          "-plain"};
  // Traced, the stages are left one by one with their spans; untraced, at once.
  for (bool traced : {true, false}) {
    SCOPED_TRACE(traced ? "traced" : "untraced");
    // Present in the traced round only; it is destroyed at the end of the round, which puts the
    // former observer back before the untraced one.
    std::optional<SpanLog> log;
    if (traced) log.emplace();
    seen.clear();
    Recorder w;
    http::Request r = MakeRequest("GET", "/x");
    r.task = &t;
    testsupport::Run(router.AsHandler(), w, r);
    // Three snapshots in the order they were taken: inside the route, then in "handed" and in
    // "after" once the rest had returned. The two plain stages take none.
    EXPECT_EQ(seen,
              (std::vector<std::vector<std::string>>{{"plain", "after", "handed", "inner", "/x"},
                                                     {"plain", "after", "handed"},
                                                     {"plain", "after"}}));
    EXPECT_TRUE(chainOf(t).empty());

    seen.clear();
    // The assignment replaces the whole request, so the task has to be set again.
    r = MakeRequest("POST", "/x");
    r.task = &t;
    EXPECT_THROW(testsupport::Run(router.AsHandler(), w, r), std::runtime_error);
    // The one snapshot is the route's own, taken before it threw. The exception leaves "after" and
    // "handed" at their co_await, so their last lines do not run.
    EXPECT_EQ(seen.size(), 1u) << "no stage works on after a failure";
    EXPECT_TRUE(chainOf(t).empty());
    if (traced) {
      // The log was not emptied between the two requests, so the full set of spans is expected
      // twice, the failed request's being the same as the first one's.
      std::vector<std::string> want = spans;
      want.insert(want.end(), spans.begin(), spans.end());
      EXPECT_EQ(log->events, want);
    }
  }
  // The task is a local variable and must leave the registry before it is destroyed.
  task::Unregister(t);
}

// Served by a server, the chain is run by the connection, which marks its end: every stage's
// span still ends before the request's, whether the route answers or fails.
TEST(RouterChain, AServersConnectionEndsTheStagesSpansBeforeTheRequests) {
  http::Router router;
  router.Use("plain", http::Stage([](http::ResponseWriter& w, http::Request& r, http::Next next) {
               return next(w, r);
             }));
  router.Use("after",
             http::Stage([](http::ResponseWriter& w,
                            http::Request& r,
                            http::Next next) -> boost::asio::awaitable<void> {
               co_await next(w, r);
               next.Returned(r);
             }));
  router.HandleAll("/x",
                   [](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
                     if (r.method == "POST") throw std::runtime_error("route failed");
                     co_await w.Write("x");
                   });
  // Port 0 lets the system choose a free port. Port() stays 0 until the listener is open, so the
  // loop below polls it for up to 500 times 10 ms, about five seconds.
  http::Server server(":0", router.AsHandler());
  std::thread serving([&] { server.ListenAndServe(); });
  for (int i = 0; i < 500 && server.Port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(server.Port(), 0);

  const std::vector<std::string> spans = {
      "+request", "+plain", "+after", "+/x", "-/x", "-after", "-plain", "-request"};
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    // Set up before the client connects, so that the first "+request" is not missed, and made anew
    // for each method, so that the lists do not run together.
    SpanLog log;
    testing::internal::CaptureStderr();  // the failure's diagnostics line
    testsupport::HttpClient client(server.Port());
    ASSERT_TRUE(client.Send(std::string(method) + " /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The answer, or the close that ends a failed request, comes after the spans have ended.
    if (std::string_view(method) == "GET") EXPECT_TRUE(client.Read()) << client.Error();
    else EXPECT_EQ(client.ReadAll(), "");
    testing::internal::GetCapturedStderr();
    // The spans are told on a worker's thread, so they are read through the locked copy and not
    // from the member.
    EXPECT_EQ(log.Events(), spans);
  }
  server.Close();
  serving.join();
}

TEST(RouterPatterns, RejectsMalformedPatternsAndMethods) {
  http::Router router;
  auto h = answer("x");
  EXPECT_THROW(router.HandleAll("nosslash", h), std::invalid_argument);
  EXPECT_THROW(router.HandleAll("/a*b", h), std::invalid_argument);
  EXPECT_THROW(router.HandleAll("/a*", h), std::invalid_argument);
  EXPECT_THROW(router.Handle("get", "/a", h), std::invalid_argument);
  EXPECT_NO_THROW(router.HandleAll("/*", h));
}

}  // namespace
