// The request wait group: work that a handler starts can hold the request open until it is
// done. The group's stage puts a fresh group into every request's context and, once the rest of
// the chain has returned, waits for it without blocking the worker thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <lumaris/http/handler.h>
#include <lumaris/prof/contention.h>

namespace server {

// The request-context key of the group; its value is a std::shared_ptr<WaitGroup>.
inline constexpr char kWaitGroupKey[] = "wait.group";

// A counter of outstanding work. Add and Done may be called from any thread; Wait is awaited
// by one task at a time.
class WaitGroup {
 public:
  WaitGroup();
  ~WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Raises the counter by delta (a negative delta lowers it, as Done does). Throws
  // std::logic_error when the counter would fall below zero.
  void Add(std::int64_t delta = 1);
  // Lowers the counter by one; the waiter resumes when it reaches zero.
  void Done() { Add(-1); }
  // Completes when the counter is zero, resuming on the awaiting task's executor.
  boost::asio::awaitable<void> Wait();
  std::int64_t Count() const { return count_.load(std::memory_order_acquire); }

 private:
  // Contended acquisitions show in the mutex profile. The lock orders the changes of the count
  // with the waiter's hand-over; the count is read without it (Count), as a request that starts
  // no work does once per request.
  prof::Mutex mu_;
  std::atomic<std::int64_t> count_{0};
  struct Waiter;  // the suspended Wait, resumed on its own executor
  template <class CompletionHandler>
  struct HandlerWaiter;
  std::unique_ptr<Waiter> waiter_;
};

// The stage: a fresh group per request under kWaitGroupKey, awaited after the later stages
// return. A failure of the later stages passes on without the wait.
http::Stage waitGroupMiddleware();

}  // namespace server
