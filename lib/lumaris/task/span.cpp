#include <lumaris/task/span.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace task {

namespace {
std::atomic<SpanObserver*> gSpanObserver{nullptr};
}  // namespace

SpanObserver* SetSpanObserver(SpanObserver* observer) { return gSpanObserver.exchange(observer); }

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

}  // namespace task
