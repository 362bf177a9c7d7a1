#include <lumaris/task/registry.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>

namespace task {

namespace {

// Tasks are kept in shards by worker, so that workers opening and closing connections do not
// meet on one lock; readers walk every shard.
constexpr std::size_t kShards = 64;
struct Shard {
  std::mutex mu;
  Task* head = nullptr;
  std::size_t count = 0;
};
std::array<Shard, kShards>& shards() {
  static auto* s = new std::array<Shard, kShards>();
  return *s;
}
std::atomic<std::uint64_t> gNextTaskId{1};

std::int64_t coarseNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

std::string_view StateName(State s) {
  switch (s) {
    case State::kReading: return "reading request";
    case State::kHandling: return "handling";
    case State::kWriting: return "writing response";
    case State::kIdle: return "idle";
  }
  return "unknown";
}

void Register(Task& task) {
  task.id = gNextTaskId.fetch_add(1, std::memory_order_relaxed);
  task.since.store(coarseNow(), std::memory_order_relaxed);
  Shard& s = shards()[static_cast<std::size_t>(task.worker) % kShards];
  std::lock_guard lock(s.mu);
  task.prev = nullptr;
  task.next = s.head;
  if (s.head != nullptr) s.head->prev = &task;
  s.head = &task;
  ++s.count;
}

void Unregister(Task& task) {
  Shard& s = shards()[static_cast<std::size_t>(task.worker) % kShards];
  std::lock_guard lock(s.mu);
  if (task.prev != nullptr) task.prev->next = task.next;
  else s.head = task.next;
  if (task.next != nullptr) task.next->prev = task.prev;
  task.prev = task.next = nullptr;
  --s.count;
}

void SetState(Task& task, State state) {
  task.state.store(state, std::memory_order_relaxed);
  task.since.store(coarseNow(), std::memory_order_relaxed);
}

// No lock: a reader sees either no method, or the method with its target and the texts as the
// owner wrote them.
void SetRequest(Task& task, const std::string* method, const std::string* target) {
  task.target.store(target, std::memory_order_relaxed);
  task.method.store(method, std::memory_order_release);
}

// A reader counts itself, then reads the method; the clear takes the method, then looks for a
// reader (both in one total order): it finds a reader that may still see the texts, whose lock
// it then waits for, or the reader finds no method. So the usual clear, with no reader at the
// texts, takes no lock.
void ClearRequest(Task& task) {
  // The owner alone sets it, so it may look without the lock.
  if (task.method.load(std::memory_order_relaxed) == nullptr) return;
  task.method.store(nullptr, std::memory_order_seq_cst);
  if (task.readers.load(std::memory_order_seq_cst) != 0) {
    std::lock_guard wait(task.mu);  // the reader has its copy once the lock is ours
  }
  task.target.store(nullptr, std::memory_order_relaxed);
}

namespace {

// A reader of a task's texts, counted while it holds the task's lock (see ClearRequest).
class ReadingTexts {
 public:
  explicit ReadingTexts(Task& t) : t_(t) { t_.readers.fetch_add(1, std::memory_order_seq_cst); }
  ~ReadingTexts() { t_.readers.fetch_sub(1, std::memory_order_release); }
  ReadingTexts(const ReadingTexts&) = delete;
  ReadingTexts& operator=(const ReadingTexts&) = delete;

 private:
  Task& t_;
};

// Taken under the lock of the task's shard.
Snapshot snapshotOf(Task& t, std::int64_t now) {
  Snapshot snap;
  snap.id = t.id;
  snap.worker = t.worker;
  snap.state = t.state.load(std::memory_order_relaxed);
  snap.inState = std::chrono::nanoseconds(
      std::max<std::int64_t>(0, now - t.since.load(std::memory_order_relaxed)));
  int depth = std::min(t.depth.load(std::memory_order_acquire), Task::kMaxChain);
  for (int i = 0; i < depth; ++i) {
    if (const std::string* name = t.chain[i].load(std::memory_order_relaxed))
      snap.chain.push_back(*name);
  }
  std::lock_guard taskLock(t.mu);
  snap.peer = t.peer;
  ReadingTexts reading(t);
  if (const std::string* method = t.method.load(std::memory_order_seq_cst)) {
    snap.method = *method;
    snap.target = *t.target.load(std::memory_order_relaxed);
  }
  return snap;
}

std::size_t textBytes(const Snapshot& snap) {
  return snap.peer.size() + snap.method.size() + snap.target.size() + 64;
}

}  // namespace

void ForEach(const std::function<void(const Snapshot&)>& f) {
  std::vector<Snapshot> snaps;
  for (Shard& s : shards()) {
    {
      std::lock_guard lock(s.mu);
      std::int64_t now = coarseNow();
      for (Task* t = s.head; t != nullptr; t = t->next) snaps.push_back(snapshotOf(*t, now));
    }
    // The callback runs outside the locks, so it may take as long as it likes.
    for (const auto& snap : snaps) f(snap);
    snaps.clear();
  }
}

std::vector<Snapshot> SnapshotsAfter(std::uint64_t after, std::size_t budget) {
  std::map<std::uint64_t, Snapshot> chosen;
  std::size_t bytes = 0;
  for (Shard& s : shards()) {
    std::lock_guard lock(s.mu);
    std::int64_t now = coarseNow();
    // A shard holds its newest task first: from its oldest task above after, ids rise towards
    // the head, and once the budget is full the rest of the shard is too new to be taken.
    Task* t = s.head;
    if (t == nullptr || t->id <= after) continue;
    while (t->next != nullptr && t->next->id > after) t = t->next;
    for (; t != nullptr; t = t->prev) {
      if (!chosen.empty() && bytes >= budget && t->id > chosen.rbegin()->first) break;
      Snapshot snap = snapshotOf(*t, now);
      bytes += textBytes(snap);
      chosen.emplace(snap.id, std::move(snap));
      while (chosen.size() > 1 && bytes - textBytes(chosen.rbegin()->second) >= budget) {
        bytes -= textBytes(chosen.rbegin()->second);
        chosen.erase(std::prev(chosen.end()));
      }
    }
  }
  std::vector<Snapshot> out;
  out.reserve(chosen.size());
  for (auto& [id, snap] : chosen) out.push_back(std::move(snap));
  return out;
}

std::uint64_t LastId() { return gNextTaskId.load(std::memory_order_relaxed) - 1; }

std::size_t Count() {
  std::size_t n = 0;
  for (Shard& s : shards()) {
    std::lock_guard lock(s.mu);
    n += s.count;
  }
  return n;
}

}  // namespace task
