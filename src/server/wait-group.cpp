#include "src/server/wait-group.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <utility>

namespace server {

namespace asio = boost::asio;

namespace {

// Resumes the waiting task on its executor, never inline on the thread that called Done.
void resume(const asio::any_io_executor& executor, asio::any_completion_handler<void()> waiter) {
  asio::post(executor, [waiter = std::move(waiter)]() mutable { std::move(waiter)(); });
}

}  // namespace

void WaitGroup::Add(std::int64_t delta) {
  asio::any_completion_handler<void()> waiter;
  asio::any_io_executor executor;
  {
    std::lock_guard lock(mu_);
    if (count_ + delta < 0) throw std::logic_error("wait group counter below zero");
    count_ += delta;
    if (count_ == 0 && waiter_) {
      waiter = std::move(waiter_);
      executor = std::move(waiterExecutor_);
    }
  }
  // Done may run on any thread: the waiter resumes on its own executor, never inline here.
  if (waiter) resume(executor, std::move(waiter));
}

std::int64_t WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

asio::awaitable<void> WaitGroup::Wait() {
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) co_return;
  }
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &executor](asio::any_completion_handler<void()> handler) {
        std::unique_lock lock(mu_);
        if (count_ != 0) {
          waiter_ = std::move(handler);
          waiterExecutor_ = executor;
          return;
        }
        // The last Done came between the check above and this point.
        lock.unlock();
        resume(executor, std::move(handler));
      },
      asio::use_awaitable);
}

http::Middleware waitGroupMiddleware() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      // The local pointer keeps the group alive through the wait, whatever becomes of the
      // context's entry.
      auto group = std::make_shared<WaitGroup>();
      r.context.Set(kWaitGroupKey, group);
      co_await next(w, r);
      co_await group->Wait();
    };
  };
}

}  // namespace server
