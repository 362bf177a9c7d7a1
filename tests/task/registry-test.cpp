#include <lumaris/task/registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace task {
namespace {

// The snapshot of the task with this id, if it is registered.
std::optional<Snapshot> snapshotOf(std::uint64_t id) {
  std::optional<Snapshot> found;
  ForEach([&](const Snapshot& s) {
    if (s.id == id) found = s;
  });
  return found;
}

std::vector<std::uint64_t> idsNow() {
  std::vector<std::uint64_t> ids;
  ForEach([&](const Snapshot& s) { ids.push_back(s.id); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(TaskRegistry, TasksComeAndGoInAnyOrder) {
  const std::size_t before = Count();
  // Three on one worker share a shard; the one in the middle leaves first.
  Task a, b, c, other;
  for (Task* t : {&a, &b, &c}) t->worker = 3;
  other.worker = 3 + 64;  // the same shard by another worker's index
  for (Task* t : {&a, &b, &c, &other}) Register(*t);
  EXPECT_LT(a.id, b.id);
  EXPECT_LT(b.id, c.id);
  EXPECT_EQ(Count(), before + 4);

  Unregister(b);
  EXPECT_EQ(Count(), before + 3);
  std::vector<std::uint64_t> ids = idsNow();
  for (Task* t : {&a, &c, &other}) EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), t->id));
  EXPECT_FALSE(std::binary_search(ids.begin(), ids.end(), b.id));

  // The head of the shard's list, then its tail.
  Unregister(other);
  Unregister(a);
  ASSERT_TRUE(snapshotOf(c.id));
  EXPECT_EQ(snapshotOf(c.id)->worker, 3);
  Unregister(c);
  EXPECT_EQ(Count(), before);
  EXPECT_FALSE(snapshotOf(c.id));
}

TEST(TaskRegistry, SnapshotShowsStateAndTheRequestInHand) {
  Task t;
  t.worker = 1;
  t.peer = "127.0.0.1:4000";
  Register(t);
  Snapshot idle = *snapshotOf(t.id);
  EXPECT_EQ(idle.state, State::kIdle);
  EXPECT_EQ(idle.peer, "127.0.0.1:4000");
  EXPECT_TRUE(idle.method.empty());
  EXPECT_TRUE(idle.target.empty());
  EXPECT_GE(idle.inState.count(), 0);

  SetState(t, State::kHandling);
  const std::string method = "GET";
  std::string target = "/a?b=c";
  SetRequest(t, &method, &target);
  Snapshot busy = *snapshotOf(t.id);
  EXPECT_EQ(busy.state, State::kHandling);
  EXPECT_EQ(busy.method, "GET");
  EXPECT_EQ(busy.target, "/a?b=c");

  // Once the request is done, its texts are no longer shown, though their owner keeps them.
  ClearRequest(t);
  Snapshot done = *snapshotOf(t.id);
  EXPECT_TRUE(done.method.empty());
  EXPECT_TRUE(done.target.empty());
  Unregister(t);
}

TEST(TaskRegistry, ShowsTheRequestsOwnTextsAndKeepsNoneOfThem) {
  // An idle connection keeps its task: what a large request left there must not stay with it,
  // so the task refers to the request's texts, and lets go of them when the request ends.
  Task t;
  Register(t);
  ClearRequest(t);  // none in hand, as after a refused head: nothing to let go
  const std::string method = "POST";
  std::string target(1 << 20, 'x');
  SetRequest(t, &method, &target);
  EXPECT_EQ(snapshotOf(t.id)->target, target);
  ClearRequest(t);
  EXPECT_TRUE(snapshotOf(t.id)->target.empty());
  // The owner's text, changed for the next request, is what the next snapshot shows.
  target = "/next";
  SetRequest(t, &method, &target);
  EXPECT_EQ(snapshotOf(t.id)->target, "/next");
  Unregister(t);
}

// The owner rewrites its texts as soon as it has let go of them, while readers copy them: every
// copy is of one request's texts, whole, or of none.
TEST(TaskRegistry, AReaderCopiesTheTextsWholeWhileTheOwnerGoesFromRequestToRequest) {
  Task t;
  Register(t);
  const std::string method = "GET";
  std::string target(64 * 1024, 'a');
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::optional<Snapshot> s = snapshotOf(t.id);
      if (!s || s->target.empty()) continue;
      if (s->method != "GET" || s->target.size() != target.size() ||
          s->target.find_first_not_of(s->target[0]) != std::string::npos)
        ++torn;
    }
  });
  // Bounded in time and count: long enough for many copies to meet a clear.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  for (int i = 0; i < 1000000 && std::chrono::steady_clock::now() < end; ++i) {
    SetRequest(t, &method, &target);
    ClearRequest(t);
    std::fill(target.begin(), target.end(), static_cast<char>('a' + i % 26));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  Unregister(t);
}

// A reader going through the tasks a few at a time: the lowest ids above the last it took, as
// many as the budget of text takes, at least one; tasks on every shard take part.
TEST(TaskRegistry, SnapshotsAfterGoThroughTheTasksByIdWithinTheBudget) {
  const std::uint64_t start = LastId();
  Task tasks[6];
  const std::string method = "GET";
  std::string targets[6];
  for (int i = 0; i < 6; ++i) {
    tasks[i].worker = i % 2 == 0 ? 5 : 5 + 64;  // one shard for all, newest first in its list
    if (i == 3) tasks[i].worker = 9;            // and one on a shard of its own
    Register(tasks[i]);
    targets[i] = std::string(1000, static_cast<char>('a' + i));
    SetRequest(tasks[i], &method, &targets[i]);
  }
  EXPECT_EQ(LastId(), tasks[5].id);
  auto ids = [](const std::vector<Snapshot>& snaps) {
    std::vector<std::uint64_t> out;
    for (const Snapshot& s : snaps) out.push_back(s.id);
    return out;
  };

  const std::vector<Snapshot> all = SnapshotsAfter(start, 1 << 20);
  ASSERT_EQ(ids(all),
            (std::vector<std::uint64_t>{
                tasks[0].id, tasks[1].id, tasks[2].id, tasks[3].id, tasks[4].id, tasks[5].id}));
  EXPECT_EQ(all[3].target, std::string(1000, 'd'));
  // About two targets' worth: the third one reaches the budget.
  EXPECT_EQ(ids(SnapshotsAfter(tasks[1].id, 2500)),
            (std::vector<std::uint64_t>{tasks[2].id, tasks[3].id, tasks[4].id}));
  EXPECT_EQ(ids(SnapshotsAfter(tasks[1].id, 1)), (std::vector<std::uint64_t>{tasks[2].id}));
  Unregister(tasks[2]);
  EXPECT_EQ(ids(SnapshotsAfter(tasks[1].id, 1)), (std::vector<std::uint64_t>{tasks[3].id}));
  EXPECT_TRUE(SnapshotsAfter(tasks[5].id, 1 << 20).empty());
  for (Task& t : tasks)
    if (&t != &tasks[2]) Unregister(t);
}

TEST(TaskRegistry, StateNames) {
  const std::pair<State, std::string_view> cases[] = {
      {State::kReading, "reading request"},
      {State::kHandling, "handling"},
      {State::kWriting, "writing response"},
      {State::kIdle, "idle"},
  };
  for (const auto& [state, name] : cases) EXPECT_EQ(StateName(state), name);
}

}  // namespace
}  // namespace task
