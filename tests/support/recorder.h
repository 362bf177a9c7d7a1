// In-process helpers for the tests of handlers and stages: a response writer that records what
// a handler answers, a request as the server hands it over, and a runner to a handler's end on a
// private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <lumaris/http/handler.h>
#include <lumaris/http/headers.h>

namespace testsupport {

namespace asio = boost::asio;

// The writer beneath a handler: keeps the head as it stood when first written, every status
// handed to WriteHeader and the body bytes. It behaves as a socket does: every write yields to the
// executor first, and from a given write on every write can fail, as when the client went away.
class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return live_; }
  void WriteHeader(int status) override {
    if (statuses_.empty()) head_ = live_;  // later changes do not reach the client
    statuses_.push_back(status);
  }
  asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override {
    if (statuses_.empty()) WriteHeader(200);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++writes_;
    if (failFromWrite && writes_ >= *failFromWrite) co_return asio::error::broken_pipe;
    body_.append(bytes);
    largestWrite_ = std::max(largestWrite_, bytes.size());
    co_return boost::system::error_code{};
  }

  // The first status written, 0 while none was.
  int status() const { return statuses_.empty() ? 0 : statuses_.front(); }
  // Every status handed to WriteHeader, in order (a repeated call is the handler's fault).
  const std::vector<int>& statuses() const { return statuses_; }
  // The header fields as they stood when the head was written; empty while none was.
  const http::Headers& head() const { return head_; }
  bool headWritten() const { return !statuses_.empty(); }
  const std::string& body() const { return body_; }
  int writes() const { return writes_; }
  // The most bytes one successful Write handed over.
  std::size_t largestWrite() const { return largestWrite_; }

  std::optional<int> failFromWrite;  // 1-based: this write and every later one fail

 private:
  http::Headers live_;
  http::Headers head_;
  std::vector<int> statuses_;
  std::string body_;
  int writes_ = 0;
  std::size_t largestWrite_ = 0;
};

// Runs task to its end on a private io_context; an exception escaping it is thrown here.
inline void RunToEnd(asio::awaitable<void> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  done.get();
}

// Runs handler(w, r) to its end; an exception it throws is thrown here.
inline void Run(const http::Handler& handler, http::ResponseWriter& w, http::Request& r) {
  RunToEnd(handler(w, r));
}

// A request as the server would hand it over: path decoded, remote address = peer.
inline http::Request MakeRequest(std::string method, std::string target,
                                 std::string peer = "192.0.2.10:51234") {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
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
  r.peerAddr = peer;
  r.remoteAddr = std::move(peer);
  return r;
}

}  // namespace testsupport
