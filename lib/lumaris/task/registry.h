// The registry of live tasks: each connection keeps one record here, and the diagnostics take
// snapshots of them all without the server knowing who looks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace task {

enum class State { kReading, kHandling, kWriting, kIdle };
std::string_view StateName(State s);  // "reading request", "handling", ...

// The record of one live task, kept by its owner between Register and Unregister.
struct Task {
  static constexpr int kMaxChain = 32;

  std::uint64_t id = 0;
  int worker = 0;
  std::atomic<State> state{State::kIdle};
  std::atomic<std::int64_t> since{0};  // coarse monotonic nanoseconds of the last state change

  std::mutex mu;  // guards the peer and the reading of the texts below
  std::string peer;
  // The request in hand, null when none. The texts are the owner's: it leaves them as they are
  // from SetRequest to ClearRequest, so that the registry needs no copy of a large target. Set
  // and cleared without the lock; a clear that finds a reader at them waits for its lock.
  std::atomic<const std::string*> method{nullptr};
  std::atomic<const std::string*> target{nullptr};
  std::atomic<int> readers{0};  // readers of the texts, each under the lock

  // Names of the stages entered and not yet left, outermost first; names live for the process.
  std::atomic<int> depth{0};
  std::atomic<const std::string*> chain[kMaxChain] = {};

  Task* prev = nullptr;
  Task* next = nullptr;
};

// Adds task to the registry with a fresh id; Unregister removes it before it is destroyed.
void Register(Task& task);
void Unregister(Task& task);
void SetState(Task& task, State state);
// Notes the request in hand, whose texts stay unchanged until ClearRequest notes that there is
// none.
void SetRequest(Task& task, const std::string* method, const std::string* target);
void ClearRequest(Task& task);

struct Snapshot {
  std::uint64_t id = 0;  // unique per task
  int worker = 0;        // index of the worker thread that runs it
  State state = State::kIdle;
  std::string peer;    // the connection's peer address and port
  std::string method;  // of the request in hand, empty when none
  std::string target;
  std::chrono::nanoseconds inState{0};  // how long it has been in this state
  std::vector<std::string> chain;       // stages and handler it is in now, outermost first
};

// Calls f for every live task; each snapshot is consistent on its own.
void ForEach(const std::function<void(const Snapshot&)>& f);
// The live tasks with ids above after, lowest first, as many as about budget bytes of their
// texts take (the first always): for a reader that goes through the tasks a few at a time and
// holds no more than that.
std::vector<Snapshot> SnapshotsAfter(std::uint64_t after, std::size_t budget);
// The id of the task registered last (0 before the first).
std::uint64_t LastId();
std::size_t Count();

}  // namespace task
