// The worker threads of the server: how many, their loops, and what escapes them.
#include <lumaris/http/workers.h>

#include <pthread.h>
#include <sched.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <limits>
#include <string>

#include <lumaris/http/cpu-quota.h>
#include <lumaris/http/diag.h>
#include <lumaris/http/observe.h>

namespace http::detail {
namespace {

// The CPUs of this process's affinity mask.
int affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

int WorkerCount() {
  const int quota = CpuQuota();
  return std::min(affinityCount(), quota > 0 ? quota : std::numeric_limits<int>::max());
}

void ReportEscaped(std::string_view where, std::exception_ptr failure) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  DiagFailure("in " + std::string(where), what);
}

Workers::Workers(int n) {
  for (int i = 0; i < n; ++i) {
    // One thread runs each loop, and every operation on its sockets is started, performed and
    // cancelled there: the accept thread hands a socket over by a post, and work elsewhere (the
    // diagnostics thread, a request's background work) resumes the request by a post or a
    // completion on the worker's executor. So the reactor needs no lock per socket; the
    // scheduler and the timers, which those posts reach from other threads, keep theirs.
    contexts.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    asio::ip::tcp::socket probe(*contexts.back());  // brings up the loop's reactor
    guards.push_back(asio::make_work_guard(*contexts.back()));
  }
  for (int i = 0; i < n; ++i) {
    NotifyThreadCreation();
    threads.emplace_back([ctx = contexts[static_cast<std::size_t>(i)].get(), i] {
      std::string name = "http-worker-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      // A failure that escapes a handler of the loop ends that handler only; the loop goes on.
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
          ReportEscaped(name, std::current_exception());
        }
      }
    });
  }
}

Workers::~Workers() {
  if (!threads.empty()) stop();
}

void Workers::stop() {
  for (auto& c : contexts) c->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  guards.clear();
  contexts.clear();  // ends every connection still open
}

void Workers::detach() {
  for (auto& t : threads) t.detach();
  threads.clear();
}

}  // namespace http::detail
