#include <lumaris/http/response-head.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <lumaris/http/diag.h>
#include <lumaris/strings/bytes16.h>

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

using Bytes = strings::Bytes16;
using strings::AnyLane;

// The tests a text is copied under: none, the bytes a header value must not carry into the head,
// and those a response field name must not hold (it is visible ASCII other than ":").
constexpr auto kNoTest = [](Bytes) { return Bytes{}; };
constexpr auto kLineBreakOrNul = [](Bytes b) { return (b == '\r') | (b == '\n') | (b == 0); };
constexpr auto kNotNameChar = [](Bytes b) { return (b <= ' ') | (b >= 0x7f) | (b == ':'); };

bool isLineBreakOrNul(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Copies the first and the last sizeof(Word) bytes of a text of n >= sizeof(Word) bytes, which
// together are the whole text, and returns them repeated to fill sixteen bytes for a test.
template <class Word>
[[gnu::always_inline]] inline Bytes copyEnds(char* at, const char* p, std::size_t n) {
  Word w[sizeof(Bytes) / sizeof(Word)];
  std::memcpy(&w[0], p, sizeof(Word));
  std::memcpy(&w[1], p + n - sizeof(Word), sizeof(Word));
  std::memcpy(at, &w[0], sizeof(Word));
  std::memcpy(at + n - sizeof(Word), &w[1], sizeof(Word));
  for (std::size_t i = 2; i < std::size(w); ++i) w[i] = w[i % 2];
  Bytes b;
  std::memcpy(&b, w, sizeof b);
  return b;
}

// Copies t to at and tells whether test holds for some byte of it. Sixteen bytes at a step, the
// last step overlapping the one before; a shorter text as two words that overlap, of 8 or of 4
// bytes, each test seeing every byte; below 4 bytes the first, the middle and the last. Nothing
// is written beyond at + t.size().
template <class Test>
[[gnu::always_inline]] inline bool copyTesting(char* at, std::string_view t, Test test) {
  const char* p = t.data();
  const std::size_t n = t.size();
  Bytes b;
  if (n >= 16) {
    decltype(test(b)) found{};
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      std::memcpy(&b, p + i, sizeof b);
      std::memcpy(at + i, &b, sizeof b);
      found |= test(b);
    }
    std::memcpy(&b, p + n - 16, sizeof b);
    std::memcpy(at + n - 16, &b, sizeof b);
    return AnyLane(found | test(b));
  }
  if (n >= 8) return AnyLane(test(copyEnds<std::uint64_t>(at, p, n)));
  if (n >= 4) return AnyLane(test(copyEnds<std::uint32_t>(at, p, n)));
  if (n == 0) return false;
  const auto first = static_cast<unsigned char>(p[0]);
  const auto middle = static_cast<unsigned char>(p[n / 2]);
  const auto last = static_cast<unsigned char>(p[n - 1]);
  at[0] = static_cast<char>(first);
  at[n / 2] = static_cast<char>(middle);
  at[n - 1] = static_cast<char>(last);
  b = Bytes{} + last;
  b[0] = first;
  b[1] = middle;
  return AnyLane(test(b));
}

// A head written at a place with room for the longest head its parts can make.
class HeadText {
 public:
  explicit HeadText(char* at) : at_(at) {}
  // Room that statusLine takes: "HTTP/1.1 ", a number, " ", the longest reason
  // ("Network Authentication Required") and "\r\n".
  static constexpr std::size_t kStatusLineRoom = 9 + 24 + 1 + 31 + 2;

  // Inline, so that a literal's copy is a few moves.
  [[gnu::always_inline]] void put(std::string_view t) {
    copyTesting(at_, t, kNoTest);
    at_ += t.size();
  }
  // Puts a header value, its line breaks and NULs made blanks: they must not break the head.
  [[gnu::always_inline]] void putValue(std::string_view v) {
    if (copyTesting(at_, v, kLineBreakOrNul))
      std::replace_if(at_, at_ + v.size(), isLineBreakOrNul, ' ');
    at_ += v.size();
  }
  // Puts a field name when it is one; false, with nothing put, when it holds a byte no name may.
  [[gnu::always_inline]] bool putName(std::string_view n) {
    if (n.empty() || copyTesting(at_, n, kNotNameChar)) return false;
    at_ += n.size();
    return true;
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
  char* end() const { return at_; }

 private:
  char* at_;
};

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

namespace {

constexpr std::string_view kDate = "Date: ";
constexpr std::string_view kLength = "Content-Length: ";
constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
constexpr std::string_view kClose = "Connection: close\r\n";
constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";

}  // namespace

std::size_t HeadBound(const Headers& fields) {
  std::size_t bound = HeadText::kStatusLineRoom + kDate.size() + kDateRoom + 2 + kLength.size() +
                      24 + kChunked.size() + kKeepAlive.size() + 2;
  for (const auto& f : fields.Fields()) bound += f.name.size() + f.value.size() + 4;
  return bound;
}

WrittenHead WriteHead(char* out, const ResponseHead& head, const Headers& fields) {
  HeadText h(out);
  h.statusLine(head.status);
  bool close = head.close;
  bool hasDate = false;
  for (const auto& f : fields.Fields()) {
    if (f.fixed) {  // checked when compiled, and none of the server's own
      h.put({f.name.data(), f.name.size() + 2 + f.value.size() + 2});
      continue;
    }
    Special kind = specialField(f.name);
    if (kind == Special::kDropped) continue;
    if (kind == Special::kConnection) {
      if (EqualFold(f.value, "close")) close = true;
      continue;
    }
    if (!h.putName(f.name)) continue;
    if (kind == Special::kDate) hasDate = true;
    h.put(": ");
    h.putValue(f.value);
    h.put("\r\n");
  }
  if (!hasDate) {
    h.put(kDate);
    h.put(DateText());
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
  return {static_cast<std::size_t>(h.end() - out), close};
}

void WriteRefusal(std::string& out, int status, std::string_view body) {
  static constexpr std::string_view kFields =
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
  static constexpr std::string_view kLengthAfterDate = "\r\nContent-Length: ";
  std::string_view date = DateText();
  out.resize(HeadText::kStatusLineRoom + kFields.size() + date.size() + kLengthAfterDate.size() +
             24 + 4 + body.size());
  HeadText h(out.data());
  h.statusLine(status);
  h.put(kFields);
  h.put(date);
  h.put(kLengthAfterDate);
  h.number(static_cast<long long>(body.size()));
  h.put("\r\n\r\n");
  h.put(body);
  out.resize(static_cast<std::size_t>(h.end() - out.data()));
}

}  // namespace http::detail
