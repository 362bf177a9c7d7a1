// What both consumer programs share: a response writer that keeps what a handler wrote, and one
// request served through a router to its end on a private io_context, as a server would hand
// it over.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <string_view>

#include <lumaris/http/router.h>

namespace consumer {

class Response final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  boost::asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override {
    WriteHeader(200);
    body.append(bytes);
    co_return boost::system::error_code{};
  }

  http::Headers header;
  int status = 0;
  std::string body;
};

inline Response Exchange(const http::Router& router, std::string_view method,
                         std::string_view path) {
  http::Request request;
  request.method = method;
  request.target = request.rawPath = request.path = path;
  request.peerAddr = request.remoteAddr = "127.0.0.1:40000";
  Response response;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, router.Serve(response, request), boost::asio::use_future);
  io.run();
  done.get();
  return response;
}

}  // namespace consumer
