// A blocking HTTP/1.1 client for the diagnostics' end-to-end tests, on the shared test client:
// one request per call on a fresh loopback connection, every read bounded in time, and gzip
// decoding of bodies. Failures throw, so a test stops at the first one.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/http-client.h"
#include "tests/support/inflate.h"

namespace profilertest {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of name (letter case ignored), or nullopt.
  std::optional<std::string> Header(const std::string& name) const {
    testsupport::HttpResponse view;
    view.headers = headers;
    if (!view.HasHeader(name)) return std::nullopt;
    return view.Header(name);
  }
};

class Connection {
 public:
  explicit Connection(int port) : client_(port) {
    if (!client_.Connected()) throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }

  void SendAll(const std::string& bytes) {
    if (!client_.Send(bytes)) throw std::runtime_error("send failed");
  }

  // Reads one response; head: the request was HEAD, so no body follows.
  Response Receive(bool head, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::optional<testsupport::HttpResponse> r = client_.Read(head, timeout);
    if (!r) throw std::runtime_error("no whole response: " + client_.Error());
    return {r->status, std::move(r->headers), std::move(r->body)};
  }

 private:
  testsupport::HttpClient client_;
};

// One request on a fresh connection. extraHeaders: complete lines, each ending in "\r\n".
inline Response Request(int port, const std::string& method, const std::string& target,
                        const std::string& extraHeaders = "", const std::string& body = "") {
  Connection c(port);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n" + body;
  c.SendAll(request);
  return c.Receive(method == "HEAD");
}

// The bytes of a gzip stream, decoded; throws when they are not one.
inline std::string Gunzip(const std::string& data) {
  auto out = testsupport::Inflate(data, testsupport::kGzipWindow);
  if (!out) throw std::runtime_error("not a gzip stream");
  return *out;
}

}  // namespace profilertest
