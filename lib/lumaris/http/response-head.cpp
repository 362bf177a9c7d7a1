#include <lumaris/http/response-head.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <lumaris/http/diag.h>

namespace http::detail {

namespace {

// The status line of each named status, whole.
std::string_view namedStatusLine(int status) {
  switch (status) {
    case 100: return "HTTP/1.1 100 Continue\r\n";
    case 101: return "HTTP/1.1 101 Switching Protocols\r\n";
    case 102: return "HTTP/1.1 102 Processing\r\n";
    case 103: return "HTTP/1.1 103 Early Hints\r\n";
    case 200: return "HTTP/1.1 200 OK\r\n";
    case 201: return "HTTP/1.1 201 Created\r\n";
    case 202: return "HTTP/1.1 202 Accepted\r\n";
    case 203: return "HTTP/1.1 203 Non-Authoritative Information\r\n";
    case 204: return "HTTP/1.1 204 No Content\r\n";
    case 205: return "HTTP/1.1 205 Reset Content\r\n";
    case 206: return "HTTP/1.1 206 Partial Content\r\n";
    case 207: return "HTTP/1.1 207 Multi-Status\r\n";
    case 208: return "HTTP/1.1 208 Already Reported\r\n";
    case 226: return "HTTP/1.1 226 IM Used\r\n";
    case 300: return "HTTP/1.1 300 Multiple Choices\r\n";
    case 301: return "HTTP/1.1 301 Moved Permanently\r\n";
    case 302: return "HTTP/1.1 302 Found\r\n";
    case 303: return "HTTP/1.1 303 See Other\r\n";
    case 304: return "HTTP/1.1 304 Not Modified\r\n";
    case 305: return "HTTP/1.1 305 Use Proxy\r\n";
    case 307: return "HTTP/1.1 307 Temporary Redirect\r\n";
    case 308: return "HTTP/1.1 308 Permanent Redirect\r\n";
    case 400: return "HTTP/1.1 400 Bad Request\r\n";
    case 401: return "HTTP/1.1 401 Unauthorized\r\n";
    case 402: return "HTTP/1.1 402 Payment Required\r\n";
    case 403: return "HTTP/1.1 403 Forbidden\r\n";
    case 404: return "HTTP/1.1 404 Not Found\r\n";
    case 405: return "HTTP/1.1 405 Method Not Allowed\r\n";
    case 406: return "HTTP/1.1 406 Not Acceptable\r\n";
    case 407: return "HTTP/1.1 407 Proxy Authentication Required\r\n";
    case 408: return "HTTP/1.1 408 Request Timeout\r\n";
    case 409: return "HTTP/1.1 409 Conflict\r\n";
    case 410: return "HTTP/1.1 410 Gone\r\n";
    case 411: return "HTTP/1.1 411 Length Required\r\n";
    case 412: return "HTTP/1.1 412 Precondition Failed\r\n";
    case 413: return "HTTP/1.1 413 Request Entity Too Large\r\n";
    case 414: return "HTTP/1.1 414 Request URI Too Long\r\n";
    case 415: return "HTTP/1.1 415 Unsupported Media Type\r\n";
    case 416: return "HTTP/1.1 416 Requested Range Not Satisfiable\r\n";
    case 417: return "HTTP/1.1 417 Expectation Failed\r\n";
    case 418: return "HTTP/1.1 418 I'm a teapot\r\n";
    case 421: return "HTTP/1.1 421 Misdirected Request\r\n";
    case 422: return "HTTP/1.1 422 Unprocessable Entity\r\n";
    case 423: return "HTTP/1.1 423 Locked\r\n";
    case 424: return "HTTP/1.1 424 Failed Dependency\r\n";
    case 425: return "HTTP/1.1 425 Too Early\r\n";
    case 426: return "HTTP/1.1 426 Upgrade Required\r\n";
    case 428: return "HTTP/1.1 428 Precondition Required\r\n";
    case 429: return "HTTP/1.1 429 Too Many Requests\r\n";
    case 431: return "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    case 451: return "HTTP/1.1 451 Unavailable For Legal Reasons\r\n";
    case 500: return "HTTP/1.1 500 Internal Server Error\r\n";
    case 501: return "HTTP/1.1 501 Not Implemented\r\n";
    case 502: return "HTTP/1.1 502 Bad Gateway\r\n";
    case 503: return "HTTP/1.1 503 Service Unavailable\r\n";
    case 504: return "HTTP/1.1 504 Gateway Timeout\r\n";
    case 505: return "HTTP/1.1 505 HTTP Version Not Supported\r\n";
    case 506: return "HTTP/1.1 506 Variant Also Negotiates\r\n";
    case 507: return "HTTP/1.1 507 Insufficient Storage\r\n";
    case 508: return "HTTP/1.1 508 Loop Detected\r\n";
    case 510: return "HTTP/1.1 510 Not Extended\r\n";
    case 511: return "HTTP/1.1 511 Network Authentication Required\r\n";
    default: return {};
  }
}

// "HTTP/1.1 " before the status, " " and "\r\n" around the reason.
constexpr std::size_t kReasonAt = 13;
constexpr std::size_t kLineEnd = 2;

}  // namespace

std::string_view StatusText(int status) {
  std::string_view line = namedStatusLine(status);
  if (line.empty()) return "status code";
  return line.substr(kReasonAt, line.size() - kReasonAt - kLineEnd);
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
  // Room that statusLine takes: "HTTP/1.1 ", a number, " ", the longest reason
  // ("Network Authentication Required") and "\r\n".
  static constexpr std::size_t kStatusLineRoom = 9 + 24 + 1 + 31 + 2;

  void put(std::string_view t) {
    std::memcpy(at_, t.data(), t.size());
    at_ += t.size();
  }
  void number(long long n) { at_ = std::to_chars(at_, at_ + 24, n).ptr; }
  void statusLine(int status) {
    std::string_view line = namedStatusLine(status);
    if (!line.empty()) {
      put(line);
      return;
    }
    put("HTTP/1.1 ");
    number(status);
    put(" status code\r\n");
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
  std::string_view date = DateText();
  std::size_t bound = HeadText::kStatusLineRoom + kDate.size() + date.size() + 2 + kLength.size() +
                      24 + kChunked.size() + kKeepAlive.size() + 2;
  for (const auto& f : fields.Fields()) bound += f.name.size() + f.value.size() + 4;
  HeadText h(out, bound);
  h.statusLine(head.status);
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
  std::string_view date = DateText();
  HeadText h(out,
             HeadText::kStatusLineRoom + kFields.size() + date.size() + kLength.size() + 24 + 4 +
                 body.size());
  h.statusLine(status);
  h.put(kFields);
  h.put(date);
  h.put(kLength);
  h.number(static_cast<long long>(body.size()));
  h.put("\r\n\r\n");
  h.put(body);
  h.finish();
}

}  // namespace http::detail
