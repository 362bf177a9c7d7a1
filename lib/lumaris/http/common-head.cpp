#include <lumaris/http/common-head.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <lumaris/http/headers.h>

namespace http::detail {

namespace {

// The bytes of a token (a method, a field name): RFC 9110's tchar.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> ok{};
  for (int c = 'a'; c <= 'z'; ++c) ok[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) ok[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) ok[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) ok[c] = true;
  return ok;
}();

// The bytes of a request target as the full parser takes them: any but controls and space.
// A field value's: those, space and tab.
enum : unsigned char { kTarget = 1, kValue = 2 };
constexpr auto kTextChars = [] {
  std::array<unsigned char, 256> kind{};
  for (std::size_t c = 0x21; c < 256; ++c) kind[c] = kTarget | kValue;
  kind[0x7f] = 0;
  kind[' '] = kind['\t'] = kValue;
  return kind;
}();

// The fields whose names decide more than their place in the list.
enum class Named { kOther, kConnection, kFraming };

Named named(std::string_view name) {
  switch (name.size()) {
    case 10: return EqualFold(name, "Connection") ? Named::kConnection : Named::kOther;
    // Framing fields, and the list that may name close or keep-alive too, are the full
    // parser's to read.
    case 14: return EqualFold(name, "Content-Length") ? Named::kFraming : Named::kOther;
    case 16: return EqualFold(name, "Proxy-Connection") ? Named::kFraming : Named::kOther;
    case 17: return EqualFold(name, "Transfer-Encoding") ? Named::kFraming : Named::kOther;
    default: return Named::kOther;
  }
}

// The end of the run of bytes of table's kind from p on, or end.
template <class Table>
const char* skip(const char* p, const char* end, const Table& table, unsigned char kind) {
  while (p != end && (table[static_cast<unsigned char>(*p)] & kind) != 0) ++p;
  return p;
}

// Whether any byte of the eight in w is below n (n at most 128) or DEL: the bytes that may end
// a run of text. Exact as a whole, not per byte.
constexpr bool mayEnd(std::uint64_t w, std::uint64_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::uint64_t del = w ^ (kOnes * 0x7f);
  return ((((w - kOnes * n) & ~w) | ((del - kOnes) & ~del)) & kHigh) != 0;
}

// A run of text (a target, a field value), eight bytes at a time where none of them may end it.
const char* skipText(const char* p, const char* end, unsigned char kind) {
  const std::uint64_t below = kind == kTarget ? 0x21 : 0x20;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (mayEnd(w, below)) break;
    p += 8;
  }
  return skip(p, end, kTextChars, kind);
}

std::string_view between(const char* first, const char* last) {
  return {first, static_cast<std::size_t>(last - first)};
}

}  // namespace

CommonHeadRead ReadCommonHead(std::string_view input, CommonHead& head) {
  using enum CommonHeadRead;
  const char* const start = input.data();
  const char* const end = start + std::min(input.size(), kCommonHeadLimit);
  // Running out of input: more may still make a head, unless the limit ended it.
  const CommonHeadRead out = input.size() < kCommonHeadLimit ? kIncomplete : kDeclined;

  const char* p = skip(start, end, kTokenChars, 1);
  if (p == end) return out;
  if (*p != ' ' || p == start) return kDeclined;
  head.method = between(start, p);
  const char* target = ++p;
  p = skipText(p, end, kTarget);
  if (p == end) return out;
  if (*p != ' ' || p == target) return kDeclined;
  head.target = between(target, p++);
  // A later 1.x was mended to 1.1 in the input once its line was whole.
  constexpr std::size_t kVersion = sizeof("HTTP/1.1\r\n") - 1;
  if (static_cast<std::size_t>(end - p) < kVersion) return out;
  if (std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != '\r' ||
      p[9] != '\n') {
    return kDeclined;
  }
  head.versionMinor = p[7] - '0';
  p += kVersion;

  bool close = false;
  bool keepAlive = false;
  head.fieldCount = 0;
  for (;;) {
    if (end - p < 2) return out;
    if (*p == '\r') {
      if (p[1] != '\n') return kDeclined;
      p += 2;
      break;
    }
    if (head.fieldCount == kCommonHeadFields) return kDeclined;
    const char* name = p;
    p = skip(p, end, kTokenChars, 1);
    if (p == end) return out;
    if (*p != ':' || p == name) return kDeclined;
    std::string_view n = between(name, p++);
    while (p != end && (*p == ' ' || *p == '\t')) ++p;
    const char* value = p;
    p = skipText(p, end, kValue);
    // The line's end, and the byte after it, which says whether the next line folds into it.
    if (end - p < 3) return out;
    if (p[0] != '\r' || p[1] != '\n' || p[2] == ' ' || p[2] == '\t') return kDeclined;
    const char* last = p;
    while (last != value && (last[-1] == ' ' || last[-1] == '\t')) --last;
    p += 2;
    std::string_view v = between(value, last);

    switch (named(n)) {
      case Named::kFraming: return kDeclined;
      case Named::kConnection: {
        // One token, or the full parser reads the list.
        if (v.empty() || skip(v.data(), last, kTokenChars, 1) != last) return kDeclined;
        close = close || EqualFold(v, "close");
        keepAlive = keepAlive || EqualFold(v, "keep-alive");
        break;
      }
      case Named::kOther: break;
    }
    head.fields[head.fieldCount++] = {n, v};
  }
  head.keepAlive = head.versionMinor >= 1 ? !close : keepAlive;
  head.size = static_cast<std::size_t>(p - start);
  return kTaken;
}

}  // namespace http::detail
