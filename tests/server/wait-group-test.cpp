/*
 * Drives WaitGroup and its request middleware through coroutines, mostly on an io_context that the
 * test thread turns by hand. The usual path is to spawn a waiter, poll until it is parked inside
 * Wait, lower the counter from here or from another thread, then poll or run again and look at
 * what the coroutine recorded. Polling before the last Done matters, since a counter already at
 * zero would let Wait finish without suspending. One test gives up that control on purpose and
 * lets a thread pool race the two sides.
 */
#include <lumaris/server/wait-group.h>

#include <lumaris/prof/named.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace server {
namespace {

namespace asio = boost::asio;

// Runs Wait on ctx and records when it has completed.
void spawnWait(asio::io_context& ctx, WaitGroup& group, std::atomic<bool>& done) {
  // The coroutine starts only when ctx is polled or run. It holds references, so group and done
  // must outlive it.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await group.Wait();
        done = true;
      },
      asio::detached);
}

TEST(WaitGroupTest, WaitOnAnEmptyGroupCompletesAtOnce) {
  asio::io_context ctx;
  WaitGroup group;
  std::atomic<bool> done{false};
  spawnWait(ctx, group, done);
  // poll returns when nothing is ready, so a wait that wrongly suspended shows up as a false flag
  // and not as a hang.
  ctx.poll();
  EXPECT_TRUE(done);
}

TEST(WaitGroupTest, WaitEndsOnlyWhenTheCounterReachesZero) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> deltasBefore;  // applied before the wait starts
    std::vector<std::int64_t> deltasAfter;   // applied one by one while it waits
  };
  // In the third case the counter goes 1, 3, 2, 1, 0, and the waiter must stay suspended through
  // every value but the last.
  const Case cases[] = {
      {"one added, one done", {1}, {-1}},
      {"three added at once, done one by one", {3}, {-1, -1, -1}},
      {"added again while waiting", {1}, {2, -1, -1, -1}},
      {"lowered by a larger delta", {2, 3}, {-4, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    WaitGroup group;
    for (auto d : c.deltasBefore) group.Add(d);
    std::atomic<bool> done{false};
    spawnWait(ctx, group, done);
    ctx.poll();
    // A context that has stopped for want of work runs nothing more until it is restarted, hence a
    // restart after each poll.
    ctx.restart();
    for (std::size_t i = 0; i < c.deltasAfter.size(); ++i) {
      // Checked before each delta, the last one included, so a waiter that resumes at a nonzero
      // counter fails with the step that followed.
      EXPECT_FALSE(done) << "resumed before step " << i;
      group.Add(c.deltasAfter[i]);
      ctx.poll();
      ctx.restart();
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(group.Count(), 0);
  }
}

TEST(WaitGroupTest, DoneFromAnotherThreadResumesTheWaiterOnItsOwnThread) {
  asio::io_context ctx;
  WaitGroup group;
  group.Add(1);
  std::thread::id resumedOn;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await group.Wait();
        resumedOn = std::this_thread::get_id();
      },
      asio::detached);
  // Parks the coroutine inside Wait before the worker exists, so that Done has a suspended waiter
  // to resume.
  ctx.poll();
  ctx.restart();
  std::thread::id doneOn;
  std::thread worker([&] {
    doneOn = std::this_thread::get_id();
    group.Done();
  });
  // The join also orders the write of doneOn before the read below.
  worker.join();
  ctx.run();  // returns once the resumed waiter has finished
  // Only this thread runs ctx, so equal ids show that the waiter was handed back to its context
  // and not resumed inside Done.
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  EXPECT_NE(resumedOn, doneOn);
}

// The number of waits the block profile holds (its first value is contentions/count).
std::int64_t blockedWaits() {
  const error::Result<prof::Profile> profile = prof::FindNamedProfile("block")->collect();
  std::int64_t n = 0;
  // The sum covers the whole profile, not one group, so callers compare two readings and expect no
  // absolute number.
  for (const auto& sample : profile->samples) n += sample.values.at(0);
  return n;
}

TEST(WaitGroupTest, OnlyAWaitThatSuspendsShowsInTheBlockProfile) {
  asio::io_context ctx;
  WaitGroup group;
  std::atomic<bool> done{false};
  spawnWait(ctx, group, done);
  ctx.run();
  ASSERT_TRUE(done);
  const std::int64_t before = blockedWaits();  // an empty group never suspends

  // The run above ended by running out of work, which leaves the context stopped.
  ctx.restart();
  done = false;
  group.Add(1);
  spawnWait(ctx, group, done);
  ctx.poll();
  std::thread([&] { group.Done(); }).join();
  ctx.run();
  ASSERT_TRUE(done);
  EXPECT_EQ(blockedWaits(), before + 1);
}

TEST(WaitGroupTest, ManyThreadsCallingDoneWakeTheWaiterExactlyOnce) {
  asio::io_context ctx;
  WaitGroup group;
  constexpr int kWorkers = 16;
  group.Add(kWorkers);
  // A plain int is enough, because the coroutine runs only inside poll and run on this thread.
  int resumed = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await group.Wait();
        ++resumed;
      },
      asio::detached);
  ctx.poll();
  ctx.restart();
  std::vector<std::thread> workers;
  // Of the 16 calls only the one that takes the counter from 1 to 0 may wake the waiter.
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back([&] { group.Done(); });
  for (auto& w : workers) w.join();
  ctx.run();
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(group.Count(), 0);
}

TEST(WaitGroupTest, TheLastDoneRacingTheStartOfTheWaitIsNeverLost) {
  // The waiter runs on a pool, so the final Done can land between its check and its suspension.
  asio::thread_pool pool(4);
  // The interleaving is left to the scheduler, so the race is tried many times.
  for (int round = 0; round < 300; ++round) {
    // The coroutine holds its own copy of the pointer, so the group lives until both it and this
    // round have let go.
    auto group = std::make_shared<WaitGroup>();
    group->Add(1);
    std::promise<void> finished;
    auto future = finished.get_future();
    asio::co_spawn(
        asio::make_strand(pool),
        [group, &finished]() -> asio::awaitable<void> {
          co_await group->Wait();
          finished.set_value();
        },
        asio::detached);
    group->Done();
    // The bounded wait turns a lost wakeup into a failure that names its round.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "round " << round;
  }
  pool.join();
}

TEST(WaitGroupTest, LoweringBelowZeroIsRefusedAndLeavesTheCounter) {
  WaitGroup group;
  EXPECT_THROW(group.Done(), std::logic_error);
  EXPECT_EQ(group.Count(), 0);
  group.Add(2);
  // From 2 this would reach -3 + 2 = -1. The count read next must still be 2, so the refused delta
  // may not be applied in part.
  EXPECT_THROW(group.Add(-3), std::logic_error);
  EXPECT_EQ(group.Count(), 2);
}

// A response writer that only keeps what a stage does to it.
class NullWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header_; }
  void WriteHeader(int) override {}
  asio::awaitable<boost::system::error_code> Write(std::string_view) override {
    // Reports success at once without suspending, and drops the bytes.
    co_return boost::system::error_code{};
  }

 private:
  http::Headers header_;
};

using GroupPtr = std::shared_ptr<WaitGroup>;

TEST(WaitGroupMiddlewareTest, EachRequestGetsItsOwnGroupAndIsHeldUntilItsWorkIsDone) {
  asio::io_context ctx;
  std::vector<GroupPtr> seen;
  http::Handler handler =
      waitGroupMiddleware()([&](http::ResponseWriter&, http::Request& r) -> asio::awaitable<void> {
        const GroupPtr* group = r.context.Get<GroupPtr>(kWaitGroupKey);
        // ASSERT_NE would expand to a plain return, which a coroutine may not contain, so the
        // check is followed by a co_return.
        EXPECT_NE(group, nullptr);
        if (group == nullptr) co_return;
        // The copy lets the test finish the work from outside, after the handler has returned.
        seen.push_back(*group);
        if (r.target == "/slow") (*group)->Add(1);  // work that outlives the handler
        co_return;
      });
  NullWriter w1, w2;
  http::Request slow, fast;
  slow.target = "/slow";
  fast.target = "/fast";
  bool slowDone = false, fastDone = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await handler(w1, slow);
        slowDone = true;
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await handler(w2, fast);
        fastDone = true;
      },
      asio::detached);
  // Afterwards both handlers have returned, but the slow request is still held by the one unit of
  // work it added.
  ctx.poll();
  ctx.restart();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_TRUE(fastDone) << "work of another request delayed this one";
  EXPECT_FALSE(slowDone) << "the request ended before its work";
  // The slow request was spawned first, so its group is the first one recorded.
  std::thread([group = seen[0]] { group->Done(); }).join();
  ctx.run();
  EXPECT_TRUE(slowDone);
}

TEST(WaitGroupMiddlewareTest, AFailureOfTheLaterStagesPassesOnWithoutWaiting) {
  asio::io_context ctx;
  http::Handler handler =
      waitGroupMiddleware()([](http::ResponseWriter&, http::Request& r) -> asio::awaitable<void> {
        (*r.context.Get<GroupPtr>(kWaitGroupKey))->Add(1);  // never done: a wait would hang
        throw std::runtime_error("handler failed");
        // Never reached, but it makes the lambda a coroutine, so the exception surfaces when the
        // awaitable is awaited and not at the call.
        co_return;
      });
  NullWriter w;
  http::Request r;
  std::exception_ptr failure;
  // The completion handler receives the exception that left the coroutine, or null if there was
  // none.
  asio::co_spawn(ctx, handler(w, r), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
}

}  // namespace
}  // namespace server
