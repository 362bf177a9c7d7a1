/*
 * Holds one process-wide function pointer per hook, null until set; each notify call loads it
 * once, so the null check and the call use the same value.
 */
#include <lumaris/http/observe.h>

#include <atomic>

namespace http {

namespace {
std::atomic<ThreadCreationObserver> gThreadCreationObserver{nullptr};
std::atomic<WorkerQuietObserver> gWorkerQuietObserver{nullptr};
}  // namespace

void SetThreadCreationObserver(ThreadCreationObserver observer) {
  gThreadCreationObserver.store(observer);
}

void NotifyThreadCreation() {
  if (ThreadCreationObserver observer = gThreadCreationObserver.load()) observer();
}

void SetWorkerQuietObserver(WorkerQuietObserver observer) { gWorkerQuietObserver.store(observer); }

void NotifyWorkerQuiet() {
  // Relaxed suffices for an observer set before the threads start.
  WorkerQuietObserver observer = gWorkerQuietObserver.load(std::memory_order_relaxed);
  if (observer != nullptr) observer();
}

}  // namespace http
