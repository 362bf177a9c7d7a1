// The service chain in process: the order of its stages, the identity stage, and the request
// wait group together with the request log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <lumaris/http/router.h>
#include <lumaris/io/fd.h>
#include <lumaris/server/header.h>
#include <lumaris/server/logger.h>
#include <lumaris/server/request-id.h>
#include <lumaris/server/serve.h>
#include <lumaris/server/wait-group.h>
#include <lumaris/task/registry.h>
#include <lumaris/task/span.h>
#include "tests/support/log-records.h"
#include "tests/support/recorder.h"

namespace server {
namespace {

namespace asio = boost::asio;
using testsupport::MakeRequest;
using testsupport::Record;
using testsupport::Recorder;

// The service logger writes to descriptor 2; the tests read it back from a file.
class CapturedLog : public ::testing::Environment {
 public:
  // Runs once before the first test. Descriptor 2 has to point at the file before initLogger runs,
  // so that the logger is set up with the file already in place.
  void SetUp() override {
    char tmpl[] = "/tmp/lumaris-chain-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // mkstemp writes the chosen name over the X's in tmpl, so the path is copied only after the
    // call.
    path_ = tmpl;
    // The copy keeps the original stderr open; dup2 closes what descriptor 2 held, so without it
    // TearDown would have nothing to restore.
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
    initLogger();
  }
  void TearDown() override {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  // Reads the whole file anew on each call, so the result holds the requests of earlier tests too.
  // A test that looks a record up needs a target that no other test logs.
  static std::vector<Record> RequestRecords() {
    std::string text;
    io::ReadFile(path_, text);
    return testsupport::RequestRecords(text, false);
  }
  // The first record whose request field equals target, or null. The pointer goes into the
  // caller's vector, which must outlive it.
  static const Record* Find(const std::vector<Record>& records, const std::string& target) {
    for (const auto& r : records) {
      if (const std::string* t = r.Field("request"); t && *t == target) return &r;
    }
    return nullptr;
  }

 private:
  // Static because the tests reach the log through the class alone, without the environment
  // object.
  static inline std::string path_;
  int saved_ = -1;
};

// Initialised before main, hence before the tests run. GoogleTest owns the environment and deletes
// it; the variable exists only to make the call happen.
const auto* const kLog = ::testing::AddGlobalTestEnvironment(new CapturedLog);

// Records the named stages a request enters, in order.
class StageLog final : public task::SpanObserver {
 public:
  void Begin(std::string_view name, std::uint64_t, int) override { entered.emplace_back(name); }
  void End(std::string_view, std::uint64_t, int) override {}
  std::vector<std::string> entered;
};

// The chain is read from the router itself, and every stage a request enters is compared with it
// unfiltered: a stage added to the chain, named or not, shows here.
TEST(ServiceChainTest, RequestsPassTheSevenStagesInOrderUpToTheStageThatAnswers) {
  http::Router router = initRouting();
  const std::vector<std::string_view> chain = router.StageNames();
  // Fatal on a mismatch, because the cases below take up to seven names from chain by position.
  ASSERT_EQ(chain,
            (std::vector<std::string_view>{"waitGroupMiddleware",
                                           "RequestIDMiddleware",
                                           "RealIP",
                                           "Heartbeat",
                                           "compressMiddleware",
                                           "AllowContentType",
                                           "loggerMiddleware"}));
  struct Case {
    const char* name;
    http::Request request;
    std::size_t stagesEntered;  // a prefix of the chain
    int status;
  };
  // A body with a type the service does not accept: the sixth stage answers 415, so
  // loggerMiddleware is never entered.
  http::Request refused = MakeRequest("POST", "/upload");
  refused.header.Set("Content-Type", "text/plain");
  refused.contentLength = 4;
  std::vector<Case> cases;
  cases.push_back({"unknown path", MakeRequest("GET", "/unknown"), 7, 404});
  // Heartbeat, the fourth stage, answers the probe itself, so the three stages after it stay out
  // of the list.
  cases.push_back({"probe", MakeRequest("GET", "/ping"), 4, 200});
  cases.push_back({"refused body", std::move(refused), 6, 415});
  cases.push_back({"unknown method", MakeRequest("PROPFIND", "/"), 7, 405});

  asio::io_context ctx;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StageLog stages;
    // Installed for this one request and put back before stages goes out of scope; otherwise the
    // observer would be left pointing at a dead object.
    task::SpanObserver* previous = task::SetSpanObserver(&stages);
    Recorder w;
    asio::co_spawn(ctx, router.Serve(w, c.request), asio::detached);
    // A context that ran out of work stays stopped, and run() would return at once from the second
    // case on.
    ctx.restart();
    ctx.run();
    task::SetSpanObserver(previous);
    EXPECT_EQ(stages.entered,
              std::vector<std::string>(chain.begin(),
                                       chain.begin() + static_cast<long>(c.stagesEntered)));
    EXPECT_EQ(w.status(), c.status);
    // 32 hex digits and 4 hyphens make the 36 characters.
    EXPECT_EQ(w.head().Get(kRequestIDKey).size(), 36u)
        << "every chain answer carries the identifier";
  }
}

TEST(ServiceChainTest, TheIdentityStageSetsHeaderAndContextBeforeTheNextStageRuns) {
  asio::io_context ctx;
  std::string seenHeader, seenContext;
  http::Handler chain =
      RequestIDMiddleware([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        seenHeader = std::string(w.Header().Get(kRequestIDKey));
        // If the context holds no identifier, seenContext stays empty and the comparison with the
        // 36-character header fails.
        const RequestUUID* id = r.context.Get<RequestUUID>(kRequestIDKey);
        if (id != nullptr) {
          seenContext.resize(RequestUUID::kTextSize);
          id->FormatTo(seenContext.data());
        }
        co_return;
      });
  Recorder w;
  w.Header().Set(kRequestIDKey, "set-by-an-earlier-stage");
  http::Request r = MakeRequest("GET", "/");
  // An identifier sent by the client, well formed on purpose: the stage must still make its own.
  r.header.Set(kRequestIDKey, "3f2a9c4e-1b7d-4c8e-9a05-6d2e8b1f7c30");
  asio::co_spawn(ctx, chain(w, r), asio::detached);
  ctx.run();
  EXPECT_EQ(seenHeader.size(), 36u);
  EXPECT_EQ(seenHeader, seenContext);
  EXPECT_NE(seenHeader, "3f2a9c4e-1b7d-4c8e-9a05-6d2e8b1f7c30");
  EXPECT_EQ(w.Header().Values(kRequestIDKey).size(), 1u) << "the earlier value is replaced";
}

// Fails as a system call does, with -1 and errno; the test expects that same errno in the
// exception's code.
ssize_t failingSource(void*, std::size_t, unsigned int) {
  errno = EIO;
  return -1;
}

TEST(ServiceChainTest, AFailingRandomSourceAbortsTheRequestBeforeTheNextStage) {
  const RandomSource previous = SetRandomSource(&failingSource);
  asio::io_context ctx;
  bool nextRan = false;
  http::Handler chain =
      RequestIDMiddleware([&](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
        nextRan = true;
        co_return;
      });
  Recorder w;
  http::Request r = MakeRequest("GET", "/");
  // Stays null if the chain ends without throwing. The completion handler fills it, where
  // asio::detached would drop the exception.
  std::exception_ptr failure;
  // Awaited from a coroutine, as the connection does: the stage may fail before it hands over.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> { co_await chain(w, r); },
      [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  // Restored before the assertions, since a fatal one leaves the test early and later tests would
  // inherit the failing source.
  SetRandomSource(previous);
  EXPECT_FALSE(nextRan);
  EXPECT_FALSE(w.Header().Has(kRequestIDKey));
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
  }
}

TEST(ServiceChainTest, WorkAddedToTheWaitGroupHoldsOnlyItsOwnResponseAndNotItsRecord) {
  http::Router router;
  // The group's stage is outermost, so the logger inside it finishes before the wait begins.
  router.Use("waitGroupMiddleware", waitGroupMiddleware());
  router.Use("RequestIDMiddleware", RequestIDMiddleware);
  router.Use("loggerMiddleware", loggerMiddleware);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread worker;
  std::atomic<bool> workDone{false};
  router.HandleAll("/slow",
                   [&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
                     auto group = *r.context.Get<std::shared_ptr<WaitGroup>>(kWaitGroupKey);
                     // Counted before the thread starts, so that Done cannot come before Add and
                     // the handler cannot return with the work uncounted.
                     group->Add(1);
                     worker = std::thread([group, released, &workDone] {
                       released.wait();  // the "delay": the test decides when the work ends
                       // Set before Done, so a response that Done lets go already sees true.
                       workDone = true;
                       group->Done();
                     });
                     w.WriteHeader(202);
                     co_return;
                   });
  router.HandleAll("/fast", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    co_await w.Write("fast");
  });

  asio::io_context ctx;
  Recorder slowW, fastW;
  http::Request slow = MakeRequest("GET", "/slow"), fast = MakeRequest("GET", "/fast");
  task::Task slowTask;
  // Registered so that task::ForEach below can report which stages the waiting request is still
  // in.
  task::Register(slowTask);
  slow.task = &slowTask;
  bool slowComplete = false, fastComplete = false, slowCompletedAfterWork = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await router.Serve(slowW, slow);
        slowComplete = true;
        slowCompletedAfterWork = workDone;
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await router.Serve(fastW, fast);
        fastComplete = true;
      },
      asio::detached);
  // poll() runs what is ready and returns, whereas run() could block here: the work ends only when
  // this same thread sets the promise further down.
  ctx.poll();
  ctx.restart();

  EXPECT_TRUE(fastComplete) << "the other request was held by this one's work";
  EXPECT_FALSE(slowComplete) << "the response completed before its work";
  // The record is written inside the chain, before the wait: it is there while the work runs.
  auto records = CapturedLog::RequestRecords();
  const Record* slowRecord = CapturedLog::Find(records, "/slow");
  ASSERT_NE(slowRecord, nullptr);
  EXPECT_EQ(*slowRecord->Field("status"), "202");
  EXPECT_EQ(*slowRecord->Field("request-id"), slowW.head().Get(kRequestIDKey));
  ASSERT_NE(CapturedLog::Find(records, "/fast"), nullptr);
  // While it waits, the request has left every stage but the group's.
  std::vector<std::string> slowChain;
  task::ForEach([&](const task::Snapshot& snap) {
    if (snap.id == slowTask.id) slowChain = snap.chain;
  });
  EXPECT_EQ(slowChain, std::vector<std::string>{"waitGroupMiddleware"});

  // Lets the worker finish; run() then carries the slow response to its end, and the join comes
  // before the locals the worker refers to are destroyed.
  release.set_value();
  ctx.run();
  worker.join();
  EXPECT_TRUE(slowComplete);
  EXPECT_TRUE(slowCompletedAfterWork);
  EXPECT_EQ(fastW.body(), "fast");
  task::Unregister(slowTask);
}

}  // namespace
}  // namespace server
