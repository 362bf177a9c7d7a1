/*
 * Checks that entering and leaving stages keeps a task's chain of names and reports each step to
 * the installed span observer. The tests intern names, enter them, leave them in reverse order,
 * and compare the chain read back through registry snapshots with the events a recorder has
 * collected. A task has to be registered before its chain can be read, and is unregistered before
 * it goes out of scope. The installed observer outlives a single test, so the tests that replace
 * it put the former one back.
 */
#include <lumaris/task/stage.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <lumaris/task/registry.h>
#include <lumaris/task/span.h>

namespace task {
namespace {

struct Event {
  // The defaulted equality lets a test compare a whole list of events, order included, in one
  // expectation.
  bool begin;
  std::string name;
  std::uint64_t task;
  int worker;
  bool operator==(const Event&) const = default;
};

class Recorder final : public SpanObserver {
 public:
  void Begin(std::string_view name, std::uint64_t task, int worker) override {
    // The view only refers to the caller's text, so the event takes a copy that lasts until the
    // comparison.
    events.push_back({true, std::string(name), task, worker});
  }
  void End(std::string_view name, std::uint64_t task, int worker) override {
    events.push_back({false, std::string(name), task, worker});
  }
  std::vector<Event> events;
};

// Installs a recorder for the scope of a test, and puts back what was there.
class Recording {
 public:
  // The recorder is declared before previous_, so it is fully built by the time its address is
  // installed; the destructor puts the old observer back before the recorder is destroyed.
  Recording() : previous_(SetSpanObserver(&recorder)) {}
  ~Recording() { SetSpanObserver(previous_); }
  Recorder recorder;

 private:
  SpanObserver* previous_;
};

std::vector<std::string> chainOf(const Task& t) {
  // The optional tells a task that is not registered from one whose chain is empty.
  std::optional<std::vector<std::string>> chain;
  ForEach([&](const Snapshot& s) {
    if (s.id == t.id) chain = s.chain;
  });
  EXPECT_TRUE(chain) << "task " << t.id << " is not registered";
  // After a miss the failure is already recorded, and the empty chain lets the calling test run
  // on.
  return chain.value_or(std::vector<std::string>{});
}

TEST(TaskStage, InternedNamesLiveOnAndAreShared) {
  const std::string* a = InternName("compress");
  EXPECT_EQ(*a, "compress");
  // A separate string with equal text must give the same pointer: names are matched by content,
  // not by address.
  EXPECT_EQ(InternName(std::string("compress")), a);
  EXPECT_NE(InternName("compress2"), a);
  EXPECT_EQ(*a, "compress");  // a later name leaves the earlier where it was
}

TEST(TaskStage, ChainAndSpansFollowTheStages) {
  Task t;
  t.worker = 5;
  Register(t);
  const std::string* request = InternName("request");
  const std::string* logger = InternName("logger");
  const std::string* route = InternName("/hello");
  {
    Recording on;
    EnterStage(&t, request);
    EnterStage(&t, logger);
    EnterStage(&t, route);
    EXPECT_EQ(chainOf(t), (std::vector<std::string>{"request", "logger", "/hello"}));
    LeaveStage(&t, route);
    EXPECT_EQ(chainOf(t), (std::vector<std::string>{"request", "logger"}));
    LeaveStage(&t, logger);
    LeaveStage(&t, request);
    EXPECT_TRUE(chainOf(t).empty());
    EXPECT_EQ(on.recorder.events,
              (std::vector<Event>{{true, "request", t.id, 5},
                                  {true, "logger", t.id, 5},
                                  {true, "/hello", t.id, 5},
                                  {false, "/hello", t.id, 5},
                                  {false, "logger", t.id, 5},
                                  {false, "request", t.id, 5}}));
  }
  // With no observer the chain is kept all the same.
  EnterStage(&t, logger);
  EXPECT_EQ(chainOf(t), (std::vector<std::string>{"logger"}));
  LeaveStage(&t, logger);
  Unregister(t);
}

TEST(TaskStage, AChainDeeperThanKeptShowsItsOutermostStages) {
  Task t;
  Register(t);
  std::vector<const std::string*> names;
  // Three stages more than the chain keeps, so the last three enter past its end.
  for (int i = 0; i < Task::kMaxChain + 3; ++i)
    names.push_back(InternName("stage" + std::to_string(i)));
  for (const std::string* n : names) EnterStage(&t, n);
  std::vector<std::string> chain = chainOf(t);
  ASSERT_EQ(chain.size(), static_cast<std::size_t>(Task::kMaxChain));
  EXPECT_EQ(chain.front(), "stage0");
  EXPECT_EQ(chain.back(), "stage" + std::to_string(Task::kMaxChain - 1));
  // Leaving the stages beyond the kept ones gives back the chain as it was at that depth.
  for (int i = 0; i < 4; ++i) LeaveStage(&t, names[names.size() - 1 - static_cast<std::size_t>(i)]);
  // Four leaves take the depth from kMaxChain + 3 to kMaxChain - 1: three stages that were not
  // kept and one that was.
  EXPECT_EQ(chainOf(t).size(), static_cast<std::size_t>(Task::kMaxChain - 1));
  for (int i = 4; i < static_cast<int>(names.size()); ++i)
    LeaveStage(&t, names[names.size() - 1 - static_cast<std::size_t>(i)]);
  EXPECT_TRUE(chainOf(t).empty());
  Unregister(t);
}

TEST(TaskStage, OutsideATaskOnlyTheSpansAreReported) {
  Recording on;
  const std::string* name = InternName("handler");
  // Without a task there is no id or worker to report, so both events carry 0 for each.
  EnterStage(nullptr, name);
  LeaveStage(nullptr, name);
  EXPECT_EQ(on.recorder.events,
            (std::vector<Event>{{true, "handler", 0, 0}, {false, "handler", 0, 0}}));
}

TEST(TaskStage, InstallingAnObserverGivesBackTheOneItReplaces) {
  Recorder first, second;
  SpanObserver* previous = SetSpanObserver(&first);
  EXPECT_EQ(CurrentSpanObserver(), &first);
  EXPECT_EQ(SetSpanObserver(&second), &first);
  EXPECT_EQ(SetSpanObserver(nullptr), &second);
  EXPECT_EQ(CurrentSpanObserver(), nullptr);
  SetSpanObserver(previous);
}

}  // namespace
}  // namespace task
