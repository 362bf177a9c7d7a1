/*
 * A small blocking HTTP/1 client over one TCP socket. All input passes through readSome into
 * buffer_, from which readLine and fill let Read take exactly one response; bytes beyond it stay
 * there for the next Read. Timeouts become absolute deadlines, so one limit covers all the waits
 * of a call. HttpClient reports failure through its return value and leaves the reason in error_,
 * while Connection wraps it and throws instead.
 */
#include "tests/support/http-client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace testsupport {

namespace {

// Folds ASCII letters only, whatever the locale; 32 is the distance from 'A' to 'a'.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Clamped at zero because poll takes a negative timeout as no limit at all.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// Returns the first match. An absent header and an empty one both give "", so HasHeader is needed
// to tell them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return true;
  }
  return false;
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) out.push_back(v);
  }
  return out;
}

// Retries a failed connect every 20 ms until the deadline, so a server that is still starting can
// be reached. A failure to create the socket ends it at once.
HttpClient::HttpClient(int port, std::string host, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The host is a numeric address, in which only the IPv6 form has a colon; no names are resolved.
  bool v6 = host.find(':') != std::string::npos;
  for (;;) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error_ = std::strerror(errno);
      return;
    }
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc == 0) {
      int on = 1;
      // Small writes go out at once and are not held back to be merged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      fd_ = fd;
      return;
    }
    error_ = std::strerror(errno);
    ::close(fd);
    // Tested after the attempt, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

HttpClient::HttpClient(HttpClient&& other) noexcept
    : fd_(other.fd_),
      eof_(other.eof_),
      buffer_(std::move(other.buffer_)),
      error_(std::move(other.error_)) {
  // The source gives up the descriptor, or its destructor would close the socket this object now
  // owns.
  other.fd_ = -1;
}

HttpClient::~HttpClient() { Close(); }

// May be called again, since the descriptor is marked as gone after the first time.
void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpClient::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset in place of an
  // orderly end.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

// Ends only the sending side; a response can still be read.
void HttpClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool HttpClient::Send(std::string_view raw) {
  while (!raw.empty()) {
    if (fd_ < 0) return false;
    // The flag turns a write to a closed peer into an error return, where SIGPIPE would end the
    // process by default.
    ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = std::strerror(errno);
      return false;
    }
    // send may take only part of the data, so the loop goes on with the rest.
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns the number of bytes added to buffer_, 0 once the stream has ended or the socket is
// closed, and -1 when the wait gave nothing.
long HttpClient::readSome(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || eof_) return 0;
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, remainingMs(deadline));
  if (rc <= 0) {
    error_ = "timed out";
    return -1;
  }
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) {
    error_ = std::strerror(errno);
    eof_ = true;  // a reset ends the stream as well
    return 0;
  }
  if (n == 0) {
    eof_ = true;
    return 0;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return n;
}

// Makes sure buffer_ holds at least n bytes; it may hold more. On failure what has arrived stays
// there.
bool HttpClient::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buffer_.size() < n) {
    if (readSome(deadline) <= 0) return false;
  }
  return true;
}

bool HttpClient::readLine(std::string& line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Searches from the front after every read, so a CR and LF that arrive separately are still
    // found together.
    auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return true;
    }
    if (readSome(deadline) <= 0) return false;
  }
}

std::optional<HttpResponse> HttpClient::Read(bool head, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  HttpResponse r;
  std::string line;
  if (!readLine(line, deadline)) {
    if (error_.empty()) error_ = "connection ended before a response";
    return std::nullopt;
  }
  auto sp1 = line.find(' ');
  // In "HTTP/1.1 200 OK" the space is at 8, the status takes 9 to 11 and the reason starts at 13.
  // A line that ends after the status is accepted and leaves the reason empty.
  if (sp1 == std::string::npos || line.size() < sp1 + 4) {
    error_ = "malformed status line: " + line;
    return std::nullopt;
  }
  r.version = line.substr(0, sp1);
  r.status = std::atoi(line.substr(sp1 + 1, 3).c_str());
  if (line.size() > sp1 + 5) r.reason = line.substr(sp1 + 5);
  for (;;) {
    if (!readLine(line, deadline)) {
      error_ = "connection ended inside the head";
      return std::nullopt;
    }
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      error_ = "malformed header line: " + line;
      return std::nullopt;
    }
    r.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  // These responses have no body whatever their headers say, so trying to read one could wait for
  // bytes that never come. A 1xx is returned by itself, and the final response takes another Read.
  bool noBody = head || r.status < 200 || r.status == 204 || r.status == 304;
  if (noBody) return r;
  // Tested before Content-Length, so chunked framing wins when both are present.
  if (equalFold(r.Header("Transfer-Encoding"), "chunked")) {
    r.framing = HttpResponse::Framing::kChunked;
    for (;;) {
      if (!readLine(line, deadline)) {
        error_ = "connection ended inside a chunk size";
        return std::nullopt;
      }
      // Parsing stops at the first character that is no hex digit, so an extension is ignored:
      // "1a;x=1" gives 26.
      std::size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        // Trailers up to the empty line.
        do {
          if (!readLine(line, deadline)) {
            error_ = "connection ended inside the trailer";
            return std::nullopt;
          }
        } while (!line.empty());
        return r;
      }
      // The two extra bytes are the CRLF after the chunk data, erased below but not added to the
      // body.
      if (!fill(size + 2, deadline)) {
        error_ = "connection ended inside a chunk";
        return std::nullopt;
      }
      r.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  }
  if (r.HasHeader("Content-Length")) {
    r.framing = HttpResponse::Framing::kLength;
    std::size_t size = std::stoul(r.Header("Content-Length"));
    if (!fill(size, deadline)) {
      error_ = "connection ended inside the body";
      return std::nullopt;
    }
    r.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return r;
  }
  // With neither header the body runs to the end of the connection.
  r.framing = HttpResponse::Framing::kClose;
  while (readSome(deadline) > 0) {
  }
  // Tells the real end of the stream from a wait that ran out, as both end the loop above.
  if (!eof_) {
    error_ = "timed out waiting for the end of a close-delimited body";
    return std::nullopt;
  }
  r.body = std::move(buffer_);
  buffer_.clear();
  return r;
}

std::optional<HttpResponse> HttpClient::RoundTrip(std::string_view raw, bool head) {
  if (!Send(raw)) return std::nullopt;
  return Read(head);
}

std::string HttpClient::LocalAddress() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    // Brackets keep the colons of an IPv6 address apart from the one before the port.
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
  inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

// True once the peer has ended or reset the connection, false at the timeout. Bytes that arrive
// meanwhile are kept in buffer_.
bool HttpClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    long n = readSome(deadline);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// Returns what is there at the end of the stream or at the timeout, including bytes an earlier
// Read left over.
std::string HttpClient::ReadAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (readSome(deadline) > 0) {
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

// Unlike HttpResponse::Header, this tells an absent header from an empty one.
std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

// Throws if no connection was made, so a constructed object starts out connected.
Connection::Connection(int port) : client_(port) {
  if (!client_.Connected())
    throw std::runtime_error("connect to port " + std::to_string(port) +
                             " failed: " + client_.Error());
}

void Connection::SendAll(std::string_view bytes) {
  if (!client_.Send(bytes)) throw std::runtime_error("send failed: " + client_.Error());
}

Response Connection::Receive(bool head, std::chrono::milliseconds timeout) {
  std::optional<HttpResponse> r = client_.Read(head, timeout);
  if (!r) throw std::runtime_error("no whole response: " + client_.Error());
  // Keeps the status, headers and body; version, reason and framing are dropped.
  return {r->status, std::move(r->headers), std::move(r->body)};
}

Response Connection::RoundTrip(std::string_view request, bool head) {
  SendAll(request);
  return Receive(head);
}

}  // namespace testsupport
