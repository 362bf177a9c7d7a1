// The worker threads of the server, each running its own event loop, and the report of a failure
// that escapes one.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace http {

namespace asio = boost::asio;

namespace detail {

// The CPUs of the affinity mask, or fewer under a cgroup CPU quota: a container limited to 2 CPUs
// on a large node gets 2 workers.
int WorkerCount();

// Writes a failure that escaped a connection or a worker's loop, with the stack where it was
// caught.
void ReportEscaped(std::string_view where, std::exception_ptr failure);

// The worker threads, each with its own io_context; shared with the threads so that they may
// outlive a server whose listener failed.
struct Workers {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;

  // Each loop is made whole here, its poll set, wake-up and timer descriptors included, so that
  // no connection has to make one when descriptors may be short. Throws when one cannot be made.
  explicit Workers(int n);
  // A listener that never opened stops the workers it made.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void stop();
  void detach();
};

}  // namespace detail
}  // namespace http
