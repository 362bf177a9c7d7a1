// The JSON string form of a text, quoted and escaped, as both encodings write it. The checks
// and copies of plain texts are inline, since most texts need no escape; the escapes are not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <lumaris/logging/buffer.h>
#include <lumaris/logging/cursor.h>
#include <lumaris/logging/field.h>

namespace logging::detail {

// Texts longer than this go in pieces, so that a long text does not reserve six times its size.
inline constexpr std::size_t kPiece = 4096;

// The bytes that JSON strings copy as they are.
inline constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c)
    plain[static_cast<std::size_t>(c)] = PlainJSONByte(static_cast<unsigned char>(c));
  return plain;
}();

// True when none of the eight bytes of word needs an escape or a UTF-8 check: no byte below
// 0x20, none from 0x80 up, no quote and no backslash.
inline bool plainWord(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t quote = word ^ (kOnes * '"');
  std::uint64_t backslash = word ^ (kOnes * '\\');
  std::uint64_t special = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                          ((backslash - kOnes) & ~backslash) | word;
  return (special & kHigh) == 0;
}

// Escapes text[i, to) at `at`, which has room for six bytes per input byte; returns the end and
// moves i to where the input stopped (a UTF-8 sequence may run a few bytes past `to`).
[[gnu::noinline]] char* escape(char* at, std::string_view text, std::size_t& i, std::size_t to);

// Copies a text of fewer than eight bytes to at when none of its bytes needs care; false (and
// nothing meant to be kept written) otherwise. Overlapping loads instead of a loop per byte.
[[gnu::always_inline]] inline bool shortPlain(char* at, const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t low;
    std::uint32_t high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    if (!plainWord(low | static_cast<std::uint64_t>(high) << 32)) return false;
    std::memcpy(at, &low, 4);
    std::memcpy(at + n - 4, &high, 4);
    return true;
  }
  if (n == 0) return true;
  char first = p[0];
  char middle = p[n / 2];
  char last = p[n - 1];
  if (!kPlain[static_cast<unsigned char>(first)] || !kPlain[static_cast<unsigned char>(middle)] ||
      !kPlain[static_cast<unsigned char>(last)]) {
    return false;
  }
  at[0] = first;
  at[n / 2] = middle;
  at[n - 1] = last;
  return true;
}

// putString (below) a word at a time, for machines without SSE2: Debian's 32-bit x86 and the
// other architectures Debian builds for. Compiled and tested against the SSE2 form on every
// machine.
[[gnu::always_inline]] inline char* putStringPortable(char* at, std::string_view text) {
  *at++ = '"';
  // Most texts need no escape: copy them a word at a time while checking.
  const char* p = text.data();
  const char* const end = p + text.size();
  for (std::uint64_t word; end - p >= 8; p += 8, at += 8) {
    std::memcpy(&word, p, 8);
    if (!plainWord(word)) break;
    std::memcpy(at, &word, 8);
  }
  std::size_t left = static_cast<std::size_t>(end - p);
  if (text.size() < 8 && shortPlain(at, p, text.size())) {
    at += text.size();
    *at++ = '"';
    return at;
  }
  if (left == 0) {
    *at++ = '"';
    return at;
  }
  if (left < 8 && text.size() >= 8) {
    // The last word, overlapping bytes already copied, covers the last few bytes.
    std::uint64_t word;
    std::memcpy(&word, end - 8, 8);
    if (plainWord(word)) {
      std::memcpy(at + left - 8, &word, 8);
      at += left;
      *at++ = '"';
      return at;
    }
  }
  std::size_t i = static_cast<std::size_t>(p - text.data());
  at = escape(at, text, i, text.size());
  *at++ = '"';
  return at;
}

#if defined(__SSE2__)
// True when none of the 16 bytes needs an escape or a UTF-8 check. As signed bytes, those below
// 0x20 are the control bytes and the ones from 0x80 up.
[[gnu::always_inline]] inline bool plainBlock(__m128i block) {
  __m128i special = _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                                 _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                              _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
  return _mm_movemask_epi8(special) == 0;
}

[[gnu::always_inline]] inline __m128i load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Checks and copies 16 bytes at a time.
[[gnu::always_inline]] inline char* putStringSSE2(char* at, std::string_view text) {
  *at++ = '"';
  const char* p = text.data();
  const std::size_t n = text.size();
  const char* const end = p + n;
  // Most texts need no escape: copy them a block at a time while checking; a text shorter
  // than a block, and the last bytes of a longer one, by loads that overlap.
  if (n >= 16) {
    while (end - p >= 16 && plainBlock(load16(p))) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at), load16(p));
      p += 16;
      at += 16;
    }
    std::size_t left = static_cast<std::size_t>(end - p);
    if (left == 0) {
      *at++ = '"';
      return at;
    }
    if (left < 16 && plainBlock(load16(end - 16))) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at + left - 16), load16(end - 16));
      at += left;
      *at++ = '"';
      return at;
    }
  } else if (n >= 8) {
    __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(end - 8));
    if (plainBlock(_mm_unpacklo_epi64(first, last))) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(at), first);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(at + n - 8), last);
      at += n;
      *at++ = '"';
      return at;
    }
  } else if (shortPlain(at, p, n)) {
    at += n;
    *at++ = '"';
    return at;
  }
  std::size_t i = static_cast<std::size_t>(p - text.data());
  at = escape(at, text, i, n);
  *at++ = '"';
  return at;
}

#endif

// The quoted text at `at`, which has room for 6 * text.size() + 2 bytes (text.size() <= kPiece);
// returns the end. Inlined where records are encoded, since most texts are short and plain.
[[gnu::always_inline]] inline char* putString(char* at, std::string_view text) {
#if defined(__SSE2__)
  return putStringSSE2(at, text);
#else
  return putStringPortable(at, text);
#endif
}

// The quoted text of any length, in pieces of kPiece bytes; out of line, as such texts are rare.
[[gnu::noinline]] Cursor longString(Buffer& out, Cursor c, std::string_view text);

// The quoted text, known to need no escapes, and then room for `after` more bytes.
[[gnu::always_inline]] inline void plainString(Buffer& out, Cursor& c, std::string_view text,
                                               std::size_t after) {
  room(out, c, text.size() + 2 + after);
  *c.at++ = '"';
  c.at = put(c.at, text);
  *c.at++ = '"';
}

// The quoted text, and then room for `after` more bytes.
[[gnu::always_inline]] inline void string(Buffer& out, Cursor& c, std::string_view text,
                                          std::size_t after) {
  if (text.size() <= kPiece) [[likely]] {
    room(out, c, 6 * text.size() + 2 + after);
    c.at = putString(c.at, text);
    return;
  }
  c = longString(out, c, text);
  room(out, c, after);
}

}  // namespace logging::detail
