// In-process harness for the diagnostics sub-tree's tests: a transport with a scripted body and
// wait, and a request below "/profiler" as the service's mount hands it over.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <lumaris/http/handler.h>
#include "tests/support/recorder.h"

namespace profilertest {

namespace asio = boost::asio;

// A body given in pieces, optionally ending in a failure; waits that end at once.
class ScriptedTransport final : public http::Transport {
 public:
  asio::awaitable<std::size_t> ReadBody(std::span<char> buffer,
                                        boost::system::error_code& ec) override {
    if (next_ < chunks.size()) {
      const std::string& c = chunks[next_++];
      const std::size_t n = std::min(c.size(), buffer.size());
      std::copy_n(c.data(), n, buffer.data());
      if (n < c.size())
        chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(next_), c.substr(n));
      co_return n;
    }
    ec = failure ? *failure : boost::system::error_code(asio::error::eof);
    co_return 0;
  }
  bool ClientGone() const override { return !waitCompletes; }
  asio::awaitable<bool> WaitFor(std::chrono::nanoseconds duration) override {
    waits.push_back(duration);
    if (waitFails) throw std::runtime_error("wait failed");
    co_return waitCompletes;
  }

  // How many pieces of the body have been handed out.
  std::size_t Reads() const { return next_; }

  std::vector<std::string> chunks;
  std::optional<boost::system::error_code> failure;
  bool waitCompletes = true;  // false: the client "goes away" during every wait
  bool waitFails = false;     // true: every wait ends by an exception
  std::vector<std::chrono::nanoseconds> waits;

 private:
  std::size_t next_ = 0;
};

// A request for target below "/profiler", with routePath set as the service's mount sets it.
inline http::Request MakeRequest(std::string method, std::string target) {
  http::Request r =
      testsupport::MakeRequest(std::move(method), std::move(target), "127.0.0.1:40000");
  const std::string rest = r.path.substr(std::string("/profiler").size());
  r.routePath = rest.empty() ? "/" : rest;
  return r;
}

}  // namespace profilertest
