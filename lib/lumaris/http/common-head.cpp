#include <lumaris/http/common-head.h>

#include <algorithm>
#include <bit>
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
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) ok[static_cast<unsigned char>(c)] = true;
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

// Sixteen bytes at a time, in the vector registers the target has (SSE2, NEON). A lane of a
// comparison's result is all ones where it holds.
using Bytes = unsigned char __attribute__((vector_size(16)));

// The first of the sixteen lanes that holds, or 16. (The compilers differ in the lanes' type.)
template <class Lanes>
int firstLane(Lanes lanes) {
  std::uint64_t half[2];
  std::memcpy(half, &lanes, sizeof half);
  constexpr bool kLittle = std::endian::native == std::endian::little;
  for (int i = 0; i < 2; ++i) {
    if (half[i] != 0)
      return 8 * i + (kLittle ? std::countr_zero(half[i]) : std::countl_zero(half[i])) / 8;
  }
  return 16;
}

// Skips sixteen bytes at a time while ends holds in none of their lanes, then goes on one byte at
// a time by table, which has the last word on the byte that ends stopped at.
template <class Ends, class Table>
const char* skipRun(const char* p, const char* end, Ends ends, const Table& table,
                    unsigned char kind) {
  while (end - p >= 16) {
    Bytes b;
    std::memcpy(&b, p, sizeof b);
    int n = firstLane(ends(b));
    p += n;
    if (n < 16) break;
  }
  return skip(p, end, table, kind);
}

// A run of text (a target, a field value): it ends at a control (space too, for a target; not
// tab, for a value) or DEL.
const char* skipText(const char* p, const char* end, unsigned char kind) {
  if (kind == kTarget) {
    return skipRun(
        p, end, [](Bytes b) { return (b <= ' ') | (b == 0x7f); }, kTextChars, kind);
  }
  return skipRun(
      p, end, [](Bytes b) { return ((b < ' ') & (b != '\t')) | (b == 0x7f); }, kTextChars, kind);
}

// A token (a method, a field name): letters, digits and '-' sixteen at a time, which are most of
// one, and the rest of RFC 9110's tchar one at a time.
const char* skipToken(const char* p, const char* end) {
  auto rare = [](Bytes b) {
    Bytes lower = b | 0x20;  // letters fold to lower case; no other byte folds onto one
    return ~((lower >= 'a') & (lower <= 'z')) & ~((b >= '0') & (b <= '9')) & (b != '-');
  };
  return skipRun(p, end, rare, kTokenChars, 1);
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

  const char* p = skipToken(start, end);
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
  const char* const lines = p;
  for (;;) {
    if (end - p < 2) return out;
    if (*p == '\r') {
      if (p[1] != '\n') return kDeclined;
      head.fieldLines = between(lines, p);
      p += 2;
      break;
    }
    if (head.fieldCount == kCommonHeadFields) return kDeclined;
    const char* name = p;
    p = skipToken(p, end);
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
