// Request texts for the service's end-to-end tests, on the shared loopback test client.
#pragma once

#include <string>
#include <vector>

#include "tests/support/http-client.h"

namespace servicetest {

using testsupport::Connection;
using testsupport::Response;

// A request head with the given method and target, Host set, extra header lines and a body
// (Content-Length is added for a non-empty body unless extra names a framing of its own).
inline std::string Request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& extra = {},
                           const std::string& body = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool framed = false;
  for (const auto& h : extra) {
    r += h + "\r\n";
    if (h.rfind("Content-Length:", 0) == 0 || h.rfind("Transfer-Encoding:", 0) == 0) framed = true;
  }
  if (!body.empty() && !framed) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

}  // namespace servicetest
