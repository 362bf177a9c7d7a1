// One parsed HTTP request as the chain and the handlers see it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <lumaris/http/context.h>
#include <lumaris/http/headers.h>

namespace task {
struct Task;
}  // namespace task

namespace http {

namespace asio = boost::asio;

// What the connection that carries a request offers it: the body, and news of the client.
// The server implements it; tests may give their own.
class Transport {
 public:
  virtual ~Transport() = default;
  // Reads up to buffer.size() body bytes; 0 with ec == asio::error::eof at the end of the body.
  virtual asio::awaitable<std::size_t> ReadBody(std::span<char> buffer,
                                                boost::system::error_code& ec) = 0;
  // True once the client has gone away (its side of the connection ended or failed).
  virtual bool ClientGone() const = 0;
  // Waits for duration, or until the client goes away; true when the whole duration passed.
  // Never blocks the worker thread.
  virtual asio::awaitable<bool> WaitFor(std::chrono::nanoseconds duration) = 0;
};

class Request {
 public:
  std::string method;    // as received, case kept
  std::string target;    // the request target exactly as in the request line
  std::string rawPath;   // the path part of target, escapes kept
  std::string path;      // rawPath percent-decoded
  std::string rawQuery;  // after the first '?', without it; empty when none
  int versionMajor = 1;
  int versionMinor = 1;
  Headers header;
  // The peer address and port of the connection ("192.0.2.10:51234", "[::1]:4000"); never changes.
  std::string peerAddr;
  // The client address the later stages report; starts as peerAddr, the real-IP stage may replace
  // it.
  std::string remoteAddr;
  // Declared body length: 0 without a body, -1 when unknown (chunked).
  std::int64_t contentLength = 0;
  Context context;
  // The path the router still has to route on; set by a mount for the sub-router below it.
  std::string routePath;

  Transport* transport = nullptr;  // null: no body, the client never goes away
  // The connection task that carries the request (null outside a server); the router marks the
  // named stages it is in there.
  task::Task* task = nullptr;

  // Empties every field for the next request on the same connection, keeping small storage.
  void Reset();

  asio::awaitable<std::size_t> ReadBody(std::span<char> buffer, boost::system::error_code& ec);
  bool ClientGone() const { return transport != nullptr && transport->ClientGone(); }
  asio::awaitable<bool> WaitFor(std::chrono::nanoseconds duration);
};

}  // namespace http
