#include <lumaris/http/response-head.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <lumaris/http/diag.h>

namespace http::detail {

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "status code";
  }
}

namespace {

// A head written into a text sized for the longest head its parts can make, then cut to what
// was written, so that a connection's head text stops allocating.
class HeadText {
 public:
  HeadText(std::string& out, std::size_t bound) : out_(out) {
    out.resize(bound);
    at_ = out.data();
  }
  // Room that statusLine takes beyond the reason phrase.
  static constexpr std::size_t kStatusLineRoom = 9 + 24 + 1 + 2;

  void put(std::string_view t) {
    std::memcpy(at_, t.data(), t.size());
    at_ += t.size();
  }
  void number(long long n) { at_ = std::to_chars(at_, at_ + 24, n).ptr; }
  void statusLine(int status, std::string_view reason) {
    put("HTTP/1.1 ");
    number(status);
    *at_++ = ' ';
    put(reason);
    put("\r\n");
  }
  // The bytes from mark to the end, for a change in place.
  char* mark() const { return at_; }
  void finish() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

 private:
  std::string& out_;
  char* at_;
};

// Word-at-a-time tests: w holds a byte below n (n <= 128), a byte above 0x7e, a zero byte. A
// borrow or carry can only mark a byte above one that truly matches, so "any" is exact.
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHigh = 0x8080808080808080;
constexpr std::uint64_t byteBelow(std::uint64_t w, std::uint8_t n) {
  return (w - kOnes * n) & ~w & kHigh;
}
constexpr std::uint64_t byteAbove7e(std::uint64_t w) { return ((w + kOnes) | w) & kHigh; }
constexpr std::uint64_t zeroByte(std::uint64_t w) { return byteBelow(w, 1); }

// Whether some byte of t passes test, eight bytes at a step, the last step overlapping the one
// before it; shorter texts byte by byte.
template <class WordTest, class ByteTest>
bool anyByte(std::string_view t, WordTest word, ByteTest byte) {
  if (t.size() < 8) return std::any_of(t.begin(), t.end(), byte);
  auto at = [&](std::size_t i) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    return w;
  };
  for (std::size_t i = 0; i + 8 < t.size(); i += 8) {
    if (word(at(i))) return true;
  }
  return word(at(t.size() - 8)) != 0;
}

// The bytes a header value must not carry into the head.
bool isLineBreakOrNul(char c) { return c == '\r' || c == '\n' || c == '\0'; }
bool hasLineBreakOrNul(std::string_view v) {
  return anyByte(
      v,
      [](std::uint64_t w) {
        return zeroByte(w) | zeroByte(w ^ (kOnes * '\r')) | zeroByte(w ^ (kOnes * '\n'));
      },
      isLineBreakOrNul);
}

// A response field name: visible ASCII other than ":".
bool isNameChar(char c) { return c > ' ' && c < 0x7f && c != ':'; }
bool validName(std::string_view n) {
  return !n.empty() &&
         !anyByte(
             n,
             [](std::uint64_t w) {
               return byteBelow(w, '!') | byteAbove7e(w) | zeroByte(w ^ (kOnes * ':'));
             },
             [](char c) { return !isNameChar(c); });
}

// Framing and connection fields are the server's own: a handler's are dropped (a "Connection:
// close" of its own still closes).
enum class Special { kNone, kDropped, kConnection, kDate };
Special specialField(std::string_view name) {
  switch (name.size()) {
    case 4: return EqualFold(name, "Date") ? Special::kDate : Special::kNone;
    case 10: return EqualFold(name, "Connection") ? Special::kConnection : Special::kNone;
    case 14: return EqualFold(name, "Content-Length") ? Special::kDropped : Special::kNone;
    case 17: return EqualFold(name, "Transfer-Encoding") ? Special::kDropped : Special::kNone;
    default: return Special::kNone;
  }
}

}  // namespace

long long DeclaredLength(const Headers& fields) {
  std::string_view v = fields.Get("Content-Length");
  long long n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() && n >= 0 ? n : -1;
}

void FrameStreamed(ResponseHead& head, long long declared) {
  head.length = declared;
  if (declared >= 0) {
    head.framing = Framing::kLength;
  } else if (!head.http10) {
    head.framing = Framing::kChunked;
  } else {
    head.framing = Framing::kUntilClose;
    head.close = true;
  }
}

void FrameBuffered(ResponseHead& head, long long declared, std::size_t buffered, bool headRequest) {
  const auto size = static_cast<long long>(buffered);
  head.framing = Framing::kLength;
  head.length = declared < 0 || (!headRequest && declared != size) ? size : declared;
}

bool WriteHead(std::string& out, const ResponseHead& head, const Headers& fields) {
  static constexpr std::string_view kDate = "Date: ";
  static constexpr std::string_view kLength = "Content-Length: ";
  static constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
  static constexpr std::string_view kClose = "Connection: close\r\n";
  static constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
  std::string_view reason = StatusText(head.status);
  std::string_view date = DateText();
  std::size_t bound = HeadText::kStatusLineRoom + reason.size() + kDate.size() + date.size() + 2 +
                      kLength.size() + 24 + kChunked.size() + kKeepAlive.size() + 2;
  for (const auto& f : fields.Fields()) bound += f.name.size() + f.value.size() + 4;
  HeadText h(out, bound);
  h.statusLine(head.status, reason);
  bool close = head.close;
  bool hasDate = false;
  for (const auto& f : fields.Fields()) {
    if (f.fixed) {  // checked when compiled, and none of the server's own
      h.put({f.name.data(), f.name.size() + 2 + f.value.size() + 2});
      continue;
    }
    if (!validName(f.name)) continue;
    Special kind = specialField(f.name);
    if (kind == Special::kDropped) continue;
    if (kind == Special::kConnection) {
      if (EqualFold(f.value, "close")) close = true;
      continue;
    }
    if (kind == Special::kDate) hasDate = true;
    h.put(f.name);
    h.put(": ");
    // Header values must not break the head: line breaks and NULs become blanks.
    char* value = h.mark();
    h.put(f.value);
    if (hasLineBreakOrNul(f.value)) std::replace_if(value, h.mark(), isLineBreakOrNul, ' ');
    h.put("\r\n");
  }
  if (!hasDate) {
    h.put(kDate);
    h.put(date);
    h.put("\r\n");
  }
  if (head.framing == Framing::kLength && head.length >= 0 && head.bodyAllowed) {
    h.put(kLength);
    h.number(head.length);
    h.put("\r\n");
  } else if (head.framing == Framing::kChunked && head.bodyAllowed) {
    h.put(kChunked);
  }
  if (close) h.put(kClose);
  else if (head.http10) h.put(kKeepAlive);
  h.put("\r\n");
  h.finish();
  return close;
}

void WriteRefusal(std::string& out, int status, std::string_view body) {
  static constexpr std::string_view kFields =
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
  static constexpr std::string_view kLength = "\r\nContent-Length: ";
  std::string_view reason = StatusText(status);
  std::string_view date = DateText();
  HeadText h(out,
             HeadText::kStatusLineRoom + reason.size() + kFields.size() + date.size() +
                 kLength.size() + 24 + 4 + body.size());
  h.statusLine(status, reason);
  h.put(kFields);
  h.put(date);
  h.put(kLength);
  h.number(static_cast<long long>(body.size()));
  h.put("\r\n\r\n");
  h.put(body);
  h.finish();
}

}  // namespace http::detail
