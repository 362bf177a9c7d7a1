// The six named profiles that the diagnostics serve: tasks, threadcreate, mutex, heap, block,
// allocs. Each can be counted, collected as a Profile, and written as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/prof/profile.h"

namespace prof {

struct NamedProfile {
  std::string name;         // the path word, e.g. "heap"
  std::string description;  // one line for the index page
  std::function<std::size_t()> count;
  std::function<std::optional<Profile>()> collect;  // nullopt: could not collect
  // The text form at debug level (>= 1); "tasks" at level 2 writes every task's full stack.
  std::function<std::string(int debug)> text;
};

// Sorted by name; built once.
const std::vector<NamedProfile>& NamedProfiles();
const NamedProfile* FindNamedProfile(std::string_view name);

// Records a contended lock acquisition or a wait of the program's own (mutex and block
// profiles), with the waiter's stack; cheap when nothing is contended.
enum class Contention { kMutex, kBlock };
void RecordContention(Contention kind, std::int64_t delayNanos, int skipFrames = 0);

// A std::mutex whose contended acquisitions go into the mutex profile with the time waited;
// an uncontended lock costs what std::mutex::try_lock costs. Meets Lockable (std::lock_guard).
class Mutex {
 public:
  void lock();
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Records the creating stack of a thread the program makes (threadcreate); call from the
// creating thread just before or after it creates the thread.
void RecordThreadCreation(int skipFrames = 0);

}  // namespace prof
