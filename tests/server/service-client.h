// Test helpers for the service's end-to-end tests: a blocking HTTP/1.1 client over loopback
// that sends raw request bytes and parses one response, and a reader of the service's log
// records in both of its forms (console lines and JSON lines).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace servicetest {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // The first value of name (letter case ignored), or nullopt.
  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// One keep-alive connection to 127.0.0.1:port. Every read waits at most 10 seconds.
class Connection {
 public:
  // The listen line is logged before the listener opens, so a refused connect is retried for
  // up to five seconds.
  explicit Connection(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) throw std::runtime_error("socket failed");
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      const int error = errno;
      ::close(fd_);
      if (error != ECONNREFUSED || std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("connect to port " + std::to_string(port) + " failed: " + std::strerror(error));
      }
      ::usleep(10000);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }

  // "127.0.0.1:<local port>", the peer address the server sees for this connection.
  std::string LocalAddress() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }

  void Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads one response; head is true when it answers a HEAD request (no body follows).
  Response Read(bool head = false) {
    Response r;
    std::string block = readUntil("\r\n\r\n");
    std::size_t lineEnd = block.find("\r\n");
    std::string statusLine = block.substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) throw std::runtime_error("bad status line: " + statusLine);
    r.status = std::stoi(statusLine.substr(9, 3));
    std::size_t pos = lineEnd + 2;
    while (pos < block.size()) {
      std::size_t end = block.find("\r\n", pos);
      std::string line = block.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
    if (auto te = r.Header("Transfer-Encoding"); te && te->find("chunked") != std::string::npos) {
      r.chunked = true;
      for (;;) {
        std::string sizeLine = readUntil("\r\n");
        std::size_t size = std::stoul(sizeLine, nullptr, 16);
        if (size == 0) {
          readUntil("\r\n");
          break;
        }
        r.body += readExactly(size);
        readExactly(2);
      }
    } else if (auto cl = r.Header("Content-Length")) {
      r.body = readExactly(std::stoul(*cl));
    } else {
      r.body = readToEnd();
    }
    return r;
  }

  Response RoundTrip(const std::string& request, bool head = false) {
    Send(request);
    return Read(head);
  }

  // True when the server closed the connection (read gives end of stream within the wait).
  bool ClosedByPeer() {
    if (!buffer_.empty()) return false;
    char c;
    if (!waitReadable()) return false;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  bool waitReadable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }
  bool fill() {
    if (!waitReadable()) throw std::runtime_error("no response within 10 s");
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::string readUntil(const std::string& delim) {
    std::size_t at;
    while ((at = buffer_.find(delim)) == std::string::npos) {
      if (!fill()) throw std::runtime_error("connection closed before a full response");
    }
    std::string out = buffer_.substr(0, at + delim.size());
    buffer_.erase(0, at + delim.size());
    return out;
  }
  std::string readExactly(std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) throw std::runtime_error("connection closed inside a body");
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  std::string readToEnd() {
    while (fill()) {
    }
    return std::exchange(buffer_, {});
  }

  int fd_ = -1;
  std::string buffer_;
};

// A request head with the given method and target, Host set, extra header lines and a body
// (Content-Length is added for a non-empty body unless extra names a framing of its own).
inline std::string Request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& extra = {}, const std::string& body = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool framed = false;
  for (const auto& h : extra) {
    r += h + "\r\n";
    if (h.rfind("Content-Length:", 0) == 0 || h.rfind("Transfer-Encoding:", 0) == 0) framed = true;
  }
  if (!body.empty() && !framed) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// One log record; values of fields keep their JSON form decoded: strings unescaped, numbers as
// written. Fields keep their order.
struct Record {
  std::string level;
  std::string ts;  // the time as written
  std::string caller;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<bool> fieldIsString;
  std::string stack;

  const std::string* Field(const std::string& key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& f : fields) keys.push_back(f.first);
    return keys;
  }
  bool IsString(const std::string& key) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].first == key) return fieldIsString[i];
    }
    return false;
  }
};

namespace detail {

inline void skipSpace(const std::string& s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

inline std::string parseString(const std::string& s, std::size_t& i) {
  if (s[i] != '"') throw std::runtime_error("expected a JSON string in: " + s);
  ++i;
  std::string out;
  while (i < s.size() && s[i] != '"') {
    char c = s[i++];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = s[i++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        unsigned v = static_cast<unsigned>(std::stoul(s.substr(i, 4), nullptr, 16));
        i += 4;
        if (v < 0x80) {
          out += static_cast<char>(v);
        } else if (v < 0x800) {
          out += static_cast<char>(0xc0 | (v >> 6));
          out += static_cast<char>(0x80 | (v & 0x3f));
        } else {
          out += static_cast<char>(0xe0 | (v >> 12));
          out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (v & 0x3f));
        }
        break;
      }
      default: out += e;
    }
  }
  if (i >= s.size()) throw std::runtime_error("unterminated JSON string in: " + s);
  ++i;
  return out;
}

// A flat JSON object; values are strings or bare tokens (numbers).
inline std::vector<std::tuple<std::string, std::string, bool>> parseObject(const std::string& s) {
  std::vector<std::tuple<std::string, std::string, bool>> out;
  std::size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') throw std::runtime_error("expected a JSON object: " + s);
  ++i;
  for (;;) {
    skipSpace(s, i);
    if (i < s.size() && s[i] == '}') break;
    std::string key = parseString(s, i);
    skipSpace(s, i);
    if (s[i++] != ':') throw std::runtime_error("expected ':' in: " + s);
    skipSpace(s, i);
    if (s[i] == '"') {
      out.emplace_back(key, parseString(s, i), true);
    } else {
      std::size_t start = i;
      while (i < s.size() && s[i] != ',' && s[i] != '}') ++i;
      out.emplace_back(key, s.substr(start, i - start), false);
    }
    skipSpace(s, i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') break;
    throw std::runtime_error("malformed JSON object: " + s);
  }
  return out;
}

// A console line starts with a local ISO 8601 time: 2022-05-13T15:27:55.101+0200 or ...Z.
inline bool startsConsoleRecord(const std::string& line) {
  return line.size() > 24 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-' && line[10] == 'T' &&
         line.find('\t') != std::string::npos;
}

}  // namespace detail

// The service's records in text, in order: JSON lines when json, else console lines (a line
// that does not start a record belongs to the stack of the record before it). Lines of other
// writers (the HTTP server's own diagnostics) are skipped.
inline std::vector<Record> ParseRecords(const std::string& text, bool json) {
  std::vector<Record> records;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;  // a line still being written
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (json) {
      if (line.empty() || line[0] != '{') continue;
      Record r;
      for (auto& [k, v, isString] : detail::parseObject(line)) {
        if (k == "level") r.level = v;
        else if (k == "ts") r.ts = v;
        else if (k == "caller") r.caller = v;
        else if (k == "msg") r.msg = v;
        else if (k == "stacktrace") r.stack = v;
        else {
          r.fields.emplace_back(k, v);
          r.fieldIsString.push_back(isString);
        }
      }
      records.push_back(std::move(r));
      continue;
    }
    if (!detail::startsConsoleRecord(line)) {
      if (!records.empty() && (line.empty() || line[0] != '2')) {
        if (!records.back().stack.empty()) records.back().stack += '\n';
        records.back().stack += line;
      }
      continue;
    }
    Record r;
    std::vector<std::string> parts;
    std::size_t p = 0;
    for (int n = 0; n < 4; ++n) {
      std::size_t tab = line.find('\t', p);
      if (tab == std::string::npos) {
        parts.push_back(line.substr(p));
        p = line.size();
        break;
      }
      parts.push_back(line.substr(p, tab - p));
      p = tab + 1;
    }
    if (parts.size() < 4) {
      parts.push_back(line.substr(p));
      p = line.size();
    }
    while (parts.size() < 4) parts.emplace_back();
    r.ts = parts[0];
    r.level = parts[1];
    r.caller = parts[2];
    r.msg = parts[3];
    if (p < line.size()) {
      for (auto& [k, v, isString] : detail::parseObject(line.substr(p))) {
        r.fields.emplace_back(k, v);
        r.fieldIsString.push_back(isString);
      }
    }
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace servicetest
