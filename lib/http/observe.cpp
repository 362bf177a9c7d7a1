#include "lib/http/observe.h"

#include <time.h>

#include <array>
#include <chrono>
#include <deque>
#include <unordered_set>

#include "lib/http/headers.h"
#include "lib/http/task.h"

namespace http {

namespace {

std::atomic<SpanObserver*> gSpanObserver{nullptr};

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

std::string_view TaskStateName(TaskState s) {
  switch (s) {
    case TaskState::kReading: return "reading request";
    case TaskState::kHandling: return "handling";
    case TaskState::kWriting: return "writing response";
    case TaskState::kIdle: return "idle";
  }
  return "unknown";
}

void RegisterTask(Task& task) {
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

void UnregisterTask(Task& task) {
  Shard& s = shards()[static_cast<std::size_t>(task.worker) % kShards];
  std::lock_guard lock(s.mu);
  if (task.prev != nullptr) task.prev->next = task.next;
  else s.head = task.next;
  if (task.next != nullptr) task.next->prev = task.prev;
  task.prev = task.next = nullptr;
  --s.count;
}

void SetTaskState(Task& task, TaskState state) {
  task.state.store(state, std::memory_order_relaxed);
  task.since.store(coarseNow(), std::memory_order_relaxed);
}

void SetTaskRequest(Task& task, std::string_view method, std::string_view target) {
  std::lock_guard lock(task.mu);
  clearText(task.target);  // a large target of an earlier request is not kept
  task.method.assign(method);
  task.target.assign(target);
  task.hasRequest.store(true, std::memory_order_relaxed);
}

void ForEachTask(const std::function<void(const TaskSnapshot&)>& f) {
  std::vector<TaskSnapshot> snaps;
  for (Shard& s : shards()) {
    {
      std::lock_guard lock(s.mu);
      std::int64_t now = coarseNow();
      for (Task* t = s.head; t != nullptr; t = t->next) {
        TaskSnapshot snap;
        snap.id = t->id;
        snap.worker = t->worker;
        snap.state = t->state.load(std::memory_order_relaxed);
        snap.inState = std::chrono::nanoseconds(std::max<std::int64_t>(0, now - t->since.load(std::memory_order_relaxed)));
        int depth = std::min(t->depth.load(std::memory_order_acquire), Task::kMaxChain);
        for (int i = 0; i < depth; ++i) {
          if (const std::string* name = t->chain[i].load(std::memory_order_relaxed)) snap.chain.push_back(*name);
        }
        std::lock_guard taskLock(t->mu);
        snap.peer = t->peer;
        if (t->hasRequest.load(std::memory_order_relaxed)) {
          snap.method = t->method;
          snap.target = t->target;
        }
        snaps.push_back(std::move(snap));
      }
    }
    // The callback runs outside the locks, so it may take as long as it likes.
    for (const auto& snap : snaps) f(snap);
    snaps.clear();
  }
}

std::size_t TaskCount() {
  std::size_t n = 0;
  for (Shard& s : shards()) {
    std::lock_guard lock(s.mu);
    n += s.count;
  }
  return n;
}

SpanObserver* SetSpanObserver(SpanObserver* observer) { return gSpanObserver.exchange(observer); }

namespace {
std::atomic<ThreadCreationObserver> gThreadCreationObserver{nullptr};
}  // namespace

void SetThreadCreationObserver(ThreadCreationObserver observer) { gThreadCreationObserver.store(observer); }

void NotifyThreadCreation() {
  if (ThreadCreationObserver observer = gThreadCreationObserver.load()) observer();
}

namespace {
std::atomic<WorkerIdleObserver> gWorkerIdleObserver{nullptr};
}  // namespace

void SetWorkerIdleObserver(WorkerIdleObserver observer) { gWorkerIdleObserver.store(observer); }

void NotifyWorkerIdle() {
  WorkerIdleObserver observer = gWorkerIdleObserver.load(std::memory_order_relaxed);
  if (observer == nullptr) return;
  thread_local std::chrono::steady_clock::time_point last{};
  auto now = std::chrono::steady_clock::now();
  if (now - last < std::chrono::seconds(1)) return;
  last = now;
  observer();
}

SpanObserver* CurrentSpanObserver() { return gSpanObserver.load(std::memory_order_relaxed); }

const std::string* InternName(std::string_view name) {
  static std::mutex mu;
  static auto* names = new std::deque<std::string>();
  std::lock_guard lock(mu);
  for (const auto& n : *names) {
    if (n == name) return &n;
  }
  return &names->emplace_back(name);
}

}  // namespace http
