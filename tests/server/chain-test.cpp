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
#include <lumaris/task/span.h>
#include <lumaris/server/header.h>
#include <lumaris/server/logger.h>
#include <lumaris/server/request-id.h>
#include <lumaris/server/serve.h>
#include <lumaris/server/wait-group.h>
#include "tests/server/service-client.h"

namespace server {
namespace {

namespace asio = boost::asio;

// The service logger writes to descriptor 2; the tests read it back from a file.
class CapturedLog : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/lumaris-chain-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    path_ = tmpl;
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
  static std::vector<servicetest::Record> RequestRecords() {
    std::string text;
    io::ReadFile(path_, text);
    std::vector<servicetest::Record> out;
    for (auto& r : servicetest::ParseRecords(text, false)) {
      if (r.msg == "request completed") out.push_back(std::move(r));
    }
    return out;
  }
  static const servicetest::Record* Find(const std::vector<servicetest::Record>& records, const std::string& target) {
    for (const auto& r : records) {
      if (const std::string* t = r.Field("request"); t && *t == target) return &r;
    }
    return nullptr;
  }

 private:
  static inline std::string path_;
  int saved_ = -1;
};

const auto* const kLog = ::testing::AddGlobalTestEnvironment(new CapturedLog);

// A response writer that keeps the head and the body.
class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    body_ += bytes;
    co_return boost::system::error_code{};
  }
  int status_ = 0;
  http::Headers header_;
  std::string body_;
};

http::Request makeRequest(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  r.rawPath = target.substr(0, target.find('?'));
  r.path = r.rawPath;
  r.rawQuery = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  r.peerAddr = r.remoteAddr = "192.0.2.10:51234";
  return r;
}

// Records the named stages a request enters, in order.
class StageLog final : public task::SpanObserver {
 public:
  void Begin(std::string_view name, std::uint64_t, int) override { entered.emplace_back(name); }
  void End(std::string_view, std::uint64_t, int) override {}
  std::vector<std::string> entered;
};

TEST(ServiceChainTest, RequestsPassTheSevenStagesInOrderUpToTheStageThatAnswers) {
  const std::vector<std::string> all = {"waitGroupMiddleware", "RequestIDMiddleware", "RealIP", "Heartbeat",
                                        "compressMiddleware",  "AllowContentType",    "loggerMiddleware"};
  struct Case {
    const char* name;
    http::Request request;
    std::size_t stagesEntered;  // a prefix of all
    int status;
  };
  http::Request refused = makeRequest("POST", "/upload");
  refused.header.Set("Content-Type", "text/plain");
  refused.contentLength = 4;
  std::vector<Case> cases;
  cases.push_back({"unknown path", makeRequest("GET", "/unknown"), 7, 404});
  cases.push_back({"probe", makeRequest("GET", "/ping"), 4, 200});
  cases.push_back({"refused body", std::move(refused), 6, 415});
  cases.push_back({"unknown method", makeRequest("PROPFIND", "/"), 7, 405});

  http::Router router = initRouting();
  asio::io_context ctx;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StageLog stages;
    task::SpanObserver* previous = task::SetSpanObserver(&stages);
    RecordingWriter w;
    asio::co_spawn(ctx, router.Serve(w, c.request), asio::detached);
    ctx.restart();
    ctx.run();
    task::SetSpanObserver(previous);
    std::vector<std::string> named;
    for (const auto& s : stages.entered) {
      if (std::find(all.begin(), all.end(), s) != all.end()) named.push_back(s);
    }
    EXPECT_EQ(named, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(c.stagesEntered)));
    EXPECT_EQ(w.status_, c.status);
    EXPECT_EQ(w.header_.Get(kRequestIDKey).size(), 36u) << "every chain answer carries the identifier";
  }
}

TEST(ServiceChainTest, TheIdentityStageSetsHeaderAndContextBeforeTheNextStageRuns) {
  asio::io_context ctx;
  std::string seenHeader, seenContext;
  http::Handler chain = RequestIDMiddleware([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    seenHeader = std::string(w.Header().Get(kRequestIDKey));
    const RequestUUID* id = r.context.Get<RequestUUID>(kRequestIDKey);
    if (id != nullptr) {
      seenContext.resize(RequestUUID::kTextSize);
      id->FormatTo(seenContext.data());
    }
    co_return;
  });
  RecordingWriter w;
  w.header_.Set(kRequestIDKey, "set-by-an-earlier-stage");
  http::Request r = makeRequest("GET", "/");
  r.header.Set(kRequestIDKey, "3f2a9c4e-1b7d-4c8e-9a05-6d2e8b1f7c30");
  asio::co_spawn(ctx, chain(w, r), asio::detached);
  ctx.run();
  EXPECT_EQ(seenHeader.size(), 36u);
  EXPECT_EQ(seenHeader, seenContext);
  EXPECT_NE(seenHeader, "3f2a9c4e-1b7d-4c8e-9a05-6d2e8b1f7c30");
  EXPECT_EQ(w.header_.Values(kRequestIDKey).size(), 1u) << "the earlier value is replaced";
}

ssize_t failingSource(void*, std::size_t, unsigned int) {
  errno = EIO;
  return -1;
}

TEST(ServiceChainTest, AFailingRandomSourceAbortsTheRequestBeforeTheNextStage) {
  const RandomSource previous = SetRandomSource(&failingSource);
  asio::io_context ctx;
  bool nextRan = false;
  http::Handler chain = RequestIDMiddleware([&](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
    nextRan = true;
    co_return;
  });
  RecordingWriter w;
  http::Request r = makeRequest("GET", "/");
  std::exception_ptr failure;
  // Awaited from a coroutine, as the connection does: the stage may fail before it hands over.
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { co_await chain(w, r); }, [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  SetRandomSource(previous);
  EXPECT_FALSE(nextRan);
  EXPECT_FALSE(w.header_.Has(kRequestIDKey));
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
  }
}

TEST(ServiceChainTest, WorkAddedToTheWaitGroupHoldsOnlyItsOwnResponseAndNotItsRecord) {
  http::Router router;
  router.Use("waitGroupMiddleware", waitGroupMiddleware());
  router.Use("RequestIDMiddleware", RequestIDMiddleware);
  router.Use("loggerMiddleware", loggerMiddleware);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread worker;
  std::atomic<bool> workDone{false};
  router.HandleAll("/slow", [&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    auto group = *r.context.Get<std::shared_ptr<WaitGroup>>(kWaitGroupKey);
    group->Add(1);
    worker = std::thread([group, released, &workDone] {
      released.wait();  // the "delay": the test decides when the work ends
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
  RecordingWriter slowW, fastW;
  http::Request slow = makeRequest("GET", "/slow"), fast = makeRequest("GET", "/fast");
  bool slowComplete = false, fastComplete = false, slowCompletedAfterWork = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await router.Serve(slowW, slow);
    slowComplete = true;
    slowCompletedAfterWork = workDone;
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await router.Serve(fastW, fast);
    fastComplete = true;
  }, asio::detached);
  ctx.poll();
  ctx.restart();

  EXPECT_TRUE(fastComplete) << "the other request was held by this one's work";
  EXPECT_FALSE(slowComplete) << "the response completed before its work";
  // The record is written inside the chain, before the wait: it is there while the work runs.
  auto records = CapturedLog::RequestRecords();
  const servicetest::Record* slowRecord = CapturedLog::Find(records, "/slow");
  ASSERT_NE(slowRecord, nullptr);
  EXPECT_EQ(*slowRecord->Field("status"), "202");
  EXPECT_EQ(*slowRecord->Field("request-id"), slowW.header_.Get(kRequestIDKey));
  ASSERT_NE(CapturedLog::Find(records, "/fast"), nullptr);

  release.set_value();
  ctx.run();
  worker.join();
  EXPECT_TRUE(slowComplete);
  EXPECT_TRUE(slowCompletedAfterWork);
  EXPECT_EQ(fastW.body_, "fast");
}

}  // namespace
}  // namespace server
