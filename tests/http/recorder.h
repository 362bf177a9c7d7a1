// In-process helpers for the router and stage tests: a response writer that records what a
// handler produced, and a way to run a handler to its end on a private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>

#include <lumaris/http/handler.h>

namespace httptest {

namespace asio = boost::asio;

class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
      headAt_ = header_;
    }
    ++headerCalls_;
  }
  asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override {
    if (status_ == 0) WriteHeader(200);
    body_.append(bytes);
    co_return boost::system::error_code{};
  }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // The header fields as they stood when the head was written.
  const http::Headers& head() const { return headAt_; }
  int headerCalls() const { return headerCalls_; }

 private:
  http::Headers header_;
  http::Headers headAt_;
  int status_ = 0;
  int headerCalls_ = 0;
  std::string body_;
};

// Runs handler(w, r) to its end; an exception it throws is thrown here.
inline void Run(const http::Handler& handler, http::ResponseWriter& w, http::Request& r) {
  asio::io_context io;
  auto done = asio::co_spawn(io, handler(w, r), asio::use_future);
  io.run();
  done.get();
}

// A request as the server would hand it over: path decoded, remote address = peer.
inline http::Request MakeRequest(std::string method, std::string target, std::string peer = "192.0.2.10:51234") {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  std::string decoded;
  for (std::size_t i = 0; i < r.rawPath.size(); ++i) {
    if (r.rawPath[i] == '%' && i + 2 < r.rawPath.size()) {
      decoded.push_back(static_cast<char>(std::stoi(r.rawPath.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(r.rawPath[i]);
    }
  }
  r.path = decoded;
  r.peerAddr = peer;
  r.remoteAddr = peer;
  return r;
}

}  // namespace httptest
