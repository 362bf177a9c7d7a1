// The record of one live connection task, kept by the server and read by the observe seam
// (lib/http/observe.h). The router marks the named stages a request is in through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/http/observe.h"

namespace http {

struct Task {
  static constexpr int kMaxChain = 32;

  std::uint64_t id = 0;
  int worker = 0;
  std::atomic<TaskState> state{TaskState::kIdle};
  std::atomic<std::int64_t> since{0};  // coarse monotonic nanoseconds of the last state change

  std::mutex mu;  // guards the texts below; taken once per request by the task, rarely by readers
  std::string peer;
  std::string method;
  std::string target;
  // Whether method and target are of a request in hand; cleared without the lock, since the
  // texts stay as they are until the next request sets them under it.
  std::atomic<bool> hasRequest{false};

  // Names of the stages entered and not yet left, outermost first; names live for the process.
  std::atomic<int> depth{0};
  std::atomic<const std::string*> chain[kMaxChain] = {};

  Task* prev = nullptr;
  Task* next = nullptr;
};

// Adds task to the registry with a fresh id; Unregister removes it before it is destroyed.
void RegisterTask(Task& task);
void UnregisterTask(Task& task);
void SetTaskState(Task& task, TaskState state);
// Notes the request in hand; ClearTaskRequest notes that there is none.
void SetTaskRequest(Task& task, std::string_view method, std::string_view target);
inline void ClearTaskRequest(Task& task) { task.hasRequest.store(false, std::memory_order_relaxed); }

// A name that lives as long as the process, for the stage chain of task snapshots.
const std::string* InternName(std::string_view name);

// The observer for span events, or nullptr; one relaxed load.
SpanObserver* CurrentSpanObserver();

// Marks entering and leaving a named stage or handler of a request's task (task may be null).
inline void EnterStage(Task* task, const std::string* name) {
  if (task != nullptr) {
    int d = task->depth.load(std::memory_order_relaxed);
    if (d < Task::kMaxChain) task->chain[d].store(name, std::memory_order_relaxed);
    task->depth.store(d + 1, std::memory_order_release);
  }
  if (SpanObserver* o = CurrentSpanObserver()) o->Begin(*name, task ? task->id : 0, task ? task->worker : 0);
}
inline void LeaveStage(Task* task, const std::string* name) {
  if (task != nullptr) task->depth.store(task->depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  if (SpanObserver* o = CurrentSpanObserver()) o->End(*name, task ? task->id : 0, task ? task->worker : 0);
}

}  // namespace http
