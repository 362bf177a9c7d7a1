/*
 * Holds two process-wide callback slots in atomics, so threads can notify while a slot is set; an
 * empty slot makes notifying a no-op.
 */
#include "lib/http/observe.h"

#include <atomic>
#include <chrono>

namespace http {

namespace {
std::atomic<ThreadCreationObserver> gThreadCreationObserver{nullptr};
std::atomic<WorkerIdleObserver> gWorkerIdleObserver{nullptr};
}  // namespace

void SetThreadCreationObserver(ThreadCreationObserver observer) { gThreadCreationObserver.store(observer); }

void NotifyThreadCreation() {
  if (ThreadCreationObserver observer = gThreadCreationObserver.load()) observer();
}

void SetWorkerIdleObserver(WorkerIdleObserver observer) { gWorkerIdleObserver.store(observer); }

void NotifyWorkerIdle() {
  WorkerIdleObserver observer = gWorkerIdleObserver.load(std::memory_order_relaxed);
  if (observer == nullptr) return;
  // Kept per thread, so one worker's call does not hold back another's: after a call at 5.0 s, one
  // at 5.9 s is dropped, not deferred.
  thread_local std::chrono::steady_clock::time_point last{};
  auto now = std::chrono::steady_clock::now();
  if (now - last < std::chrono::seconds(1)) return;
  last = now;
  observer();
}

}  // namespace http
