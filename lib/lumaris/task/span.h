// The span seam: an observer that sees every named stage a request passes, installed by the
// diagnostics while they trace and absent otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace task {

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
namespace detail {
// Read at every stage a request enters and leaves; inline, so that a mark with no trace running
// costs the load and a branch.
inline std::atomic<SpanObserver*> spanObserver{nullptr};
}  // namespace detail

// Installs observer (nullptr removes it); returns the one it replaced.
SpanObserver* SetSpanObserver(SpanObserver* observer);
// The observer for span events, or nullptr; one relaxed load.
inline SpanObserver* CurrentSpanObserver() {
  return detail::spanObserver.load(std::memory_order_relaxed);
}

// A name that lives as long as the process, for stage chains and spans.
const std::string* InternName(std::string_view name);

}  // namespace task
