// Entering and leaving a named stage: the mark on the task's chain and the span events, in the
// one place both are kept in step.
#pragma once

#include <string>

#include <lumaris/task/registry.h>
#include <lumaris/task/span.h>

namespace task {

// Marks entering and leaving a named stage or handler of a request's task (task may be null).
inline void EnterStage(Task* task, const std::string* name) {
  if (task != nullptr) {
    int d = task->depth.load(std::memory_order_relaxed);
    if (d < Task::kMaxChain) task->chain[d].store(name, std::memory_order_relaxed);
    task->depth.store(d + 1, std::memory_order_release);
  }
  if (SpanObserver* o = CurrentSpanObserver())
    o->Begin(*name, task ? task->id : 0, task ? task->worker : 0);
}
// Marks the count innermost stages of task left at once, telling no observer: for when none is
// set.
inline void DropStages(Task* task, int count) {
  if (task != nullptr)
    task->depth.store(task->depth.load(std::memory_order_relaxed) - count,
                      std::memory_order_release);
}
inline void LeaveStage(Task* task, const std::string* name) {
  if (task != nullptr)
    task->depth.store(task->depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  if (SpanObserver* o = CurrentSpanObserver())
    o->End(*name, task ? task->id : 0, task ? task->worker : 0);
}

}  // namespace task
