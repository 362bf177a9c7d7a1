// Seams through which the diagnostics see the server at work without the server knowing them:
// a registry of live connection tasks, and span events around every stage and handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

enum class TaskState { kReading, kHandling, kWriting, kIdle };
std::string_view TaskStateName(TaskState s);  // "reading request", "handling", ...

struct TaskSnapshot {
  std::uint64_t id = 0;           // unique per connection task
  int worker = 0;                 // index of the worker thread that runs it
  TaskState state = TaskState::kIdle;
  std::string peer;               // the connection's peer address and port
  std::string method;             // of the request in hand, empty when none
  std::string target;
  std::chrono::nanoseconds inState{0};  // how long it has been in this state
  std::vector<std::string> chain; // stages and handler it is in now, outermost first
};

// Calls f for every live connection task; each snapshot is consistent on its own.
void ForEachTask(const std::function<void(const TaskSnapshot&)>& f);
std::size_t TaskCount();

// Receives a Begin and an End for every named stage and handler a request passes, and for the
// request as a whole (name "request"), on the thread that runs it; a name lives as long as the
// process, so an observer may keep it without a copy. While none is set, the cost is one
// relaxed atomic load per stage.
class SpanObserver {
 public:
  virtual ~SpanObserver() = default;
  virtual void Begin(std::string_view name, std::uint64_t task, int worker) = 0;
  virtual void End(std::string_view name, std::uint64_t task, int worker) = 0;
};
// Installs observer (nullptr removes it); returns the one it replaced.
SpanObserver* SetSpanObserver(SpanObserver* observer);

// Called on the creating thread just before the server starts each of its threads, so that
// the diagnostics can keep the stacks that created them. Set it before the server starts.
using ThreadCreationObserver = void (*)();
void SetThreadCreationObserver(ThreadCreationObserver observer);
void NotifyThreadCreation();

// Called on a worker thread when its last connection has ended, at most once a second per
// thread, so that what the thread keeps for quick reuse can go back. Set it before the server
// starts.
using WorkerIdleObserver = void (*)();
void SetWorkerIdleObserver(WorkerIdleObserver observer);
void NotifyWorkerIdle();

}  // namespace http
