// Requests for the diagnostics' end-to-end tests on the shared test client: one request per call
// on a fresh loopback connection, every read bounded in time, and gzip decoding of bodies.
// Failures throw, so a test stops at the first one.
#pragma once

#include <stdexcept>
#include <string>

#include "tests/support/http-client.h"
#include "tests/support/inflate.h"

namespace profilertest {

using testsupport::Connection;
using testsupport::Response;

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
