#include <lumaris/server/wait-group.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <utility>

#include <lumaris/http/frame-pool.h>

namespace server {

namespace asio = boost::asio;

struct WaitGroup::Waiter {
  virtual ~Waiter() = default;
  // Queues the waiting task on its executor; never resumes it inline on the caller's thread.
  virtual void Resume() && = 0;
};

template <class CompletionHandler>
struct WaitGroup::HandlerWaiter final : WaitGroup::Waiter {
  explicit HandlerWaiter(CompletionHandler h) : handler(std::move(h)) {}
  void Resume() && override { asio::post(std::move(handler)); }
  CompletionHandler handler;
};

WaitGroup::WaitGroup() = default;
WaitGroup::~WaitGroup() = default;

void WaitGroup::Add(std::int64_t delta) {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    const std::int64_t count = count_.load(std::memory_order_relaxed) + delta;
    if (count < 0) throw std::logic_error("wait group counter below zero");
    count_.store(count, std::memory_order_release);
    if (count == 0) waiter = std::move(waiter_);
  }
  if (waiter) std::move(*waiter).Resume();
}

asio::awaitable<void> WaitGroup::Wait() {
  if (Count() == 0) co_return;
  // A wait that really suspends the task shows in the block profile with its duration.
  const auto start = std::chrono::steady_clock::now();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto waiter = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
        {
          std::lock_guard lock(mu_);
          if (count_.load(std::memory_order_relaxed) != 0) {
            waiter_ = std::move(waiter);
            return;
          }
        }
        // The last Done came between the check above and this point.
        std::move(*waiter).Resume();
      },
      asio::use_awaitable);
  const auto waited = std::chrono::steady_clock::now() - start;
  prof::RecordContention(prof::Contention::kBlock,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count());
}

http::Stage waitGroupMiddleware() {
  return http::Stage(
      [](http::ResponseWriter& w, http::Request& r, http::Next next) -> asio::awaitable<void> {
        // From the worker's pool: shared like any other, without an allocation per request.
        auto group = std::allocate_shared<WaitGroup>(http::PoolAllocator<WaitGroup>());
        r.context.Set(kWaitGroupKey, group);
        co_await next(w, r);
        next.Returned(r);
        // Most requests start no work: Wait's own first check, without the frame of a Wait.
        if (group->Count() != 0) co_await group->Wait();
      });
}

}  // namespace server
