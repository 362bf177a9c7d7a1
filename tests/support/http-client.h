// A small HTTP/1.1 client over a raw loopback socket for socket tests: sends bytes exactly as
// given and reads responses one at a time (status, ordered headers, body decoded from
// Content-Length, chunked or close-delimited framing). Every wait is bounded.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  enum class Framing { kNone, kLength, kChunked, kClose } framing = Framing::kNone;

  // The first value of name (letter case ignored), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

class HttpClient {
 public:
  // Connects to host:port, retrying for up to timeout while nothing listens there yet.
  explicit HttpClient(int port, std::string host = "127.0.0.1",
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&& other) noexcept;
  ~HttpClient();

  bool Connected() const { return fd_ >= 0; }
  // "127.0.0.1:<local port>": the peer address the server sees for this connection.
  std::string LocalAddress() const;
  // Sends all of raw; false when the connection failed.
  bool Send(std::string_view raw);
  // Reads one response; for a response to HEAD pass head = true (no body is read). Empty on a
  // timeout, an end of the connection before a whole response, or a malformed response
  // (Error() says which).
  std::optional<HttpResponse> Read(bool head = false,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Send then Read.
  std::optional<HttpResponse> RoundTrip(std::string_view raw, bool head = false);
  // Whether the server ends the connection (EOF or reset) within timeout, with nothing more sent.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every byte until the server closes (or the timeout passes).
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void ShutdownWrite();
  void Close();
  // Closes with a reset instead of an orderly end.
  void Reset();
  const std::string& Error() const { return error_; }

 private:
  // Ensures buffer_ holds at least n bytes; false on end or timeout.
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);
  // Reads up to and including "\r\n"; false on end or timeout.
  bool readLine(std::string& line, std::chrono::steady_clock::time_point deadline);
  // One read of whatever arrives; 0 on end, -1 on timeout or error.
  long readSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
  std::string error_;
};

// The same client for tests that stop at the first failure: every call throws when it fails.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of name (letter case ignored), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

class Connection {
 public:
  explicit Connection(int port);
  // The peer address the server sees for this connection.
  std::string LocalAddress() const { return client_.LocalAddress(); }
  void SendAll(std::string_view bytes);
  // Reads one response; head: it answers a HEAD request, so no body follows.
  Response Receive(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Response RoundTrip(std::string_view request, bool head = false);

 private:
  HttpClient client_;
};

}  // namespace testsupport
