#include <lumaris/server/profiler-thread.h>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include <lumaris/prof/contention.h>

namespace server {

namespace {

namespace asio = boost::asio;

// Process-wide and never stopped: a request may await it until the very end of the process.
asio::io_context& diagnosticsContext() {
  static asio::io_context* context = [] {
    auto* c = new asio::io_context(1);
    prof::RecordThreadCreation();
    std::thread([c, guard = asio::make_work_guard(*c)] {
      pthread_setname_np(pthread_self(), "diagnostics");
      c->run();
    }).detach();
    return c;
  }();
  return *context;
}

asio::awaitable<void> run(const std::function<void()>& work) {
  work();
  co_return;
}

}  // namespace

asio::awaitable<void> OffWorker(std::function<void()> work) {
  // The work stays in this frame, which lives until the diagnostics thread is done with it.
  co_await asio::co_spawn(diagnosticsContext(), run(work), asio::use_awaitable);
}

}  // namespace server
