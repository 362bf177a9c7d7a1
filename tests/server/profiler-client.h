// A blocking HTTP/1.1 client for the diagnostics' end-to-end tests: one request per call on a
// fresh loopback connection, every read bounded in time, and gzip decoding of bodies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/inflate.h"

namespace profilertest {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of name (letter case ignored), or nullopt.
  std::optional<std::string> Header(std::string name) const {
    auto lower = [](std::string s) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      return s;
    };
    name = lower(name);
    for (const auto& [n, v] : headers) {
      if (lower(n) == name) return v;
    }
    return std::nullopt;
  }
};

class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }

  void SendAll(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads one response; head: the request was HEAD, so no body follows.
  Response Receive(bool head, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) throw std::runtime_error("connection ended inside the head: " + buffer_);
    }
    Response r;
    const std::string head_ = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t lineEnd = head_.find("\r\n");
    const std::string statusLine = head_.substr(0, lineEnd);
    r.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head_.find("\r\n", start);
      const std::string line = head_.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (auto length = r.Header("Content-Length")) {
      const std::size_t n = std::stoul(*length);
      while (buffer_.size() < n) {
        if (!fill(deadline)) throw std::runtime_error("connection ended inside the body");
      }
      r.body = buffer_.substr(0, n);
      buffer_.erase(0, n);
    } else if (r.Header("Transfer-Encoding").value_or("") == "chunked") {
      for (;;) {
        std::size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) throw std::runtime_error("connection ended inside a chunk size");
        }
        const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
        while (buffer_.size() < eol + 2 + size + 2) {
          if (!fill(deadline)) throw std::runtime_error("connection ended inside a chunk");
        }
        r.body += buffer_.substr(eol + 2, size);
        buffer_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      while (fill(deadline)) {
      }
      r.body = std::move(buffer_);
      buffer_.clear();
    }
    return r;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("read timed out");
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) throw std::runtime_error("read timed out");
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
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
