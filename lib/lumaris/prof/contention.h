// The recorders behind the mutex, block and threadcreate profiles: light enough for any lock or
// wait of the program to include without the profiles themselves.
#pragma once

#include <cstdint>
#include <mutex>

namespace prof {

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
