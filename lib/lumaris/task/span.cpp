/*
 * Swaps the span observer atomically and interns names under a lock.
 */
#include <lumaris/task/span.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace task {

SpanObserver* SetSpanObserver(SpanObserver* observer) {
  return detail::spanObserver.exchange(observer);
}

const std::string* InternName(std::string_view name) {
  static std::mutex mu;
  // Appending to a deque moves no element, so earlier pointers stay valid.
  static auto* names = new std::deque<std::string>();
  std::lock_guard lock(mu);
  for (const auto& n : *names) {
    if (n == name) return &n;
  }
  return &names->emplace_back(name);
}

}  // namespace task
