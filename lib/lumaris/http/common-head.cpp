#include <lumaris/http/common-head.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <lumaris/http/headers.h>
#include <lumaris/strings/bytes16.h>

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

using Bytes = strings::Bytes16;

// The lanes that hold, as the bits of a mask, the first lane lowest. (The compilers differ in
// the lanes' type.)
template <class Lanes>
unsigned bitsOf(Lanes lanes) {
  static_assert(sizeof lanes == 16);
#if defined(__SSE2__)
  __m128i v;
  std::memcpy(&v, &lanes, sizeof v);
  return static_cast<unsigned>(_mm_movemask_epi8(v));
#else
  // Each half's top bits gathered into one byte by a multiplication.
  std::uint64_t half[2];
  std::memcpy(half, &lanes, sizeof half);
  unsigned bits = 0;
  for (int i = 0; i < 2; ++i) {
    std::uint64_t h = half[i];
    if constexpr (std::endian::native == std::endian::big) h = __builtin_bswap64(h);
    bits |= static_cast<unsigned>(((h & 0x8080808080808080U) * 0x0002040810204081U) >> 56) << 8 * i;
  }
  return bits;
#endif
}

// The texts that follow a token: a request target, which a control, space or DEL ends, and a
// field value, which a control but tab, or DEL ends.
enum class Text { kTarget, kValue };

// Of each of the sixteen bytes from p on, whether it may end a token (no letter, digit or '-':
// the table has the last word) and whether it ends a text; a bit each, the first byte lowest.
// Bytes past the input's end have none: near it, the input's last sixteen bytes are read, and
// an input shorter than that is read with bytes after it that end nothing.
struct Ends {
  unsigned token;
  unsigned text;
};

template <Text kText>
[[gnu::always_inline]] inline Ends endsAt(const char* start, const char* p, const char* end) {
  const auto left = static_cast<std::size_t>(end - p);
  Bytes b;
  unsigned shift = 0;
  if (left >= 16) {
    std::memcpy(&b, p, sizeof b);
  } else if (end - start >= 16) {
    std::memcpy(&b, end - 16, sizeof b);
    shift = static_cast<unsigned>(16 - left);
  } else {
    b = Bytes{} + 'a';  // ends nothing
    if (left > 0) std::memcpy(&b, p, left);
  }
  // In a range by one subtraction that wraps and one comparison.
  auto in = [](Bytes v, unsigned char low, unsigned char high) {
    return static_cast<Bytes>(v - low) <= static_cast<unsigned char>(high - low);
  };
  const unsigned tokenish = bitsOf(in(b | 0x20, 'a', 'z') | in(b, '0', '9') | (b == '-'));
  unsigned text = bitsOf((kText == Text::kTarget ? in(b, 0, ' ') : in(b, 0, 0x1f)) | (b == 0x7f));
  if constexpr (kText == Text::kValue) text &= ~bitsOf(b == '\t');
  return {(~tokenish & 0xffffU) >> shift, text >> shift};
}

// The end of a token from p on (a method, a field name), or end: letters, digits and '-' by the
// bits, which are most of one, and the rest of RFC 9110's tchar by the table. ends is
// endsAt(p).token.
template <Text kText>
[[gnu::noinline]] const char* tokenEndAfter(const char* start, const char* p, unsigned ends,
                                            const char* end);

template <Text kText>
[[gnu::always_inline]] inline const char* tokenEnd(const char* start, const char* p, unsigned ends,
                                                   const char* end) {
  // Most tokens end in their first sixteen bytes, at a byte that is no tchar.
  if (ends != 0) {
    const char* at = p + std::countr_zero(ends);
    if (!kTokenChars[static_cast<unsigned char>(*at)]) return at;
  }
  return tokenEndAfter<kText>(start, p, ends, end);
}

template <Text kText>
const char* tokenEndAfter(const char* start, const char* p, unsigned ends, const char* end) {
  for (;;) {
    if (ends != 0) {
      p += std::countr_zero(ends);
      if (!kTokenChars[static_cast<unsigned char>(*p)]) return p;
      ++p;
    } else {
      if (end - p <= 16) return end;
      p += 16;
    }
    ends = endsAt<kText>(start, p, end).token;
  }
}

// The end of a text from `from` on, or end, where ends is endsAt(p).text for a p at or before from.
template <Text kText>
const char* textEnd(const char* start, const char* p, unsigned ends, const char* from,
                    const char* end) {
  auto skipped = static_cast<std::size_t>(from - p);
  for (;;) {
    if (skipped < 16) {
      const unsigned left = ends >> skipped;
      if (left != 0) return from + std::countr_zero(left);
      if (end - p <= 16) return end;
      p += 16;
      from = p;
    } else {
      p = from;
    }
    skipped = 0;
    ends = endsAt<kText>(start, p, end).text;
  }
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

  // The method and the target are mostly in the first sixteen bytes, a field's name and value
  // in the sixteen from its line's start: their ends are looked for in one reading of them.
  const Ends line = endsAt<Text::kTarget>(start, start, end);
  const char* p = tokenEnd<Text::kTarget>(start, start, line.token, end);
  if (p == end) return out;
  if (*p != ' ' || p == start) return kDeclined;
  head.method = between(start, p);
  const char* target = ++p;
  p = textEnd<Text::kTarget>(start, start, line.text, target, end);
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
  // Counted here and kept at the end: a count in head would be read and written per field.
  std::size_t count = 0;
  const char* const lines = p;
  for (;;) {
    if (end - p < 2) return out;
    if (*p == '\r') {
      if (p[1] != '\n') return kDeclined;
      head.fieldLines = between(lines, p);
      p += 2;
      break;
    }
    if (count == kCommonHeadFields) return kDeclined;
    const char* name = p;
    const Ends field = endsAt<Text::kValue>(start, name, end);
    p = tokenEnd<Text::kValue>(start, name, field.token, end);
    if (p == end) return out;
    if (*p != ':' || p == name) return kDeclined;
    std::string_view n = between(name, p++);
    while (p != end && (*p == ' ' || *p == '\t')) ++p;
    const char* value = p;
    p = textEnd<Text::kValue>(start, name, field.text, value, end);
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
        if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) {
              return kTokenChars[static_cast<unsigned char>(c)];
            })) {
          return kDeclined;
        }
        close = close || EqualFold(v, "close");
        keepAlive = keepAlive || EqualFold(v, "keep-alive");
        break;
      }
      case Named::kOther: break;
    }
    head.fields[count++] = {n, v};
  }
  head.fieldCount = count;
  head.keepAlive = head.versionMinor >= 1 ? !close : keepAlive;
  head.size = static_cast<std::size_t>(p - start);
  return kTaken;
}

}  // namespace http::detail
