// In-process harness for the diagnostics sub-tree's tests: a response writer that records what
// a handler answers, a transport with a scripted body and wait, and a runner for one request.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <lumaris/http/handler.h>
#include <lumaris/http/headers.h>

namespace profilertest {

namespace asio = boost::asio;

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return live_; }
  void WriteHeader(int code) override {
    if (status != 0) return;
    status = code;
    header = live_;  // later changes do not reach the client
  }
  asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override {
    if (status == 0) WriteHeader(200);
    if (failWrites) co_return asio::error::broken_pipe;
    body.append(bytes);
    largestWrite = std::max(largestWrite, bytes.size());
    co_return boost::system::error_code();
  }

  int status = 0;
  http::Headers header;
  std::string body;
  std::size_t largestWrite = 0;  // the most one Write handed over
  bool failWrites = false;

 private:
  http::Headers live_;
};

// A body given in pieces, optionally ending in a failure; waits that end at once.
class ScriptedTransport final : public http::Transport {
 public:
  asio::awaitable<std::size_t> ReadBody(std::span<char> buffer, boost::system::error_code& ec) override {
    if (next_ < chunks.size()) {
      const std::string& c = chunks[next_++];
      const std::size_t n = std::min(c.size(), buffer.size());
      std::copy_n(c.data(), n, buffer.data());
      if (n < c.size()) chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(next_), c.substr(n));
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
  bool waitCompletes = true;           // false: the client "goes away" during every wait
  bool waitFails = false;              // true: every wait ends by an exception
  std::vector<std::chrono::nanoseconds> waits;

 private:
  std::size_t next_ = 0;
};

// A request for target below "/profiler", with routePath set as the service's mount sets it.
inline http::Request MakeRequest(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  const std::size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  for (std::size_t i = 0; i < r.rawPath.size(); ++i) {
    if (r.rawPath[i] == '%' && i + 2 < r.rawPath.size()) {
      r.path.push_back(static_cast<char>(std::stoi(r.rawPath.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      r.path.push_back(r.rawPath[i]);
    }
  }
  const std::string rest = r.path.substr(std::string("/profiler").size());
  r.routePath = rest.empty() ? "/" : rest;
  r.peerAddr = r.remoteAddr = "127.0.0.1:40000";
  return r;
}

// Runs handler on one request to its end; a failure escaping it is rethrown here.
inline void Run(const http::Handler& handler, http::ResponseWriter& w, http::Request& r) {
  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, handler(w, r), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace profilertest
