#include <lumaris/logging/encode.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <lumaris/strings/hex.h>
#include <lumaris/strings/utf8.h>

namespace logging {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// The write position and the end of the room in the record's buffer. Kept in locals, so that
// the bytes stored through the one cannot change the other (as they could a buffer's members);
// only growth goes through the buffer, out of line.
struct Cursor {
  char* at;
  char* limit;
};

Cursor begin(Buffer& out) {
  char* at = out.Reserve(0);
  return {at, out.Limit()};
}

[[gnu::noinline]] Cursor grow(Buffer& out, Cursor c, std::size_t n) {
  out.Commit(c.at);
  char* at = out.Reserve(n);
  return {at, out.Limit()};
}

// Room for n more bytes at the cursor.
[[gnu::always_inline]] inline void room(Buffer& out, Cursor& c, std::size_t n) {
  if (static_cast<std::size_t>(c.limit - c.at) < n) [[unlikely]] c = grow(out, c, n);
}

// The first and the last sizeof(Word) bytes of a text of n >= sizeof(Word) bytes: together
// they are the whole text.
template <class Word>
[[gnu::always_inline]] inline void copyEnds(char* at, const char* p, std::size_t n) {
  Word head;
  Word tail;
  std::memcpy(&head, p, sizeof head);
  std::memcpy(&tail, p + n - sizeof tail, sizeof tail);
  std::memcpy(at, &head, sizeof head);
  std::memcpy(at + n - sizeof tail, &tail, sizeof tail);
}

// Keys and most texts are short: up to 16 bytes they are copied by loads and stores that may
// overlap, which takes no call; longer ones by memcpy. Reads and writes stay within the text.
[[gnu::always_inline]] inline char* put(char* at, std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n > 16) {
    std::memcpy(at, p, n);
  } else if (n >= 8) {
    copyEnds<std::uint64_t>(at, p, n);
  } else if (n >= 4) {
    copyEnds<std::uint32_t>(at, p, n);
  } else if (n > 0) {
    at[0] = p[0];
    at[n / 2] = p[n / 2];
    at[n - 1] = p[n - 1];
  }
  return at + n;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes value with exactly width digits (value fits), two at a time from the right.
char* fixedDigits(char* at, std::uint64_t value, int width) {
  int i = width;
  for (; i >= 2; value /= 100) {
    i -= 2;
    std::memcpy(at + i, kDigitPairs + (value % 100) * 2, 2);
  }
  if (i == 1) at[0] = static_cast<char>('0' + value % 10);
  return at + width;
}

constexpr std::uint64_t kPowersOfTen[] = {1,
                                           10,
                                           100,
                                           1'000,
                                           10'000,
                                           100'000,
                                           1'000'000,
                                           10'000'000,
                                           100'000'000,
                                           1'000'000'000,
                                           10'000'000'000,
                                           100'000'000'000,
                                           1'000'000'000'000,
                                           10'000'000'000'000,
                                           100'000'000'000'000,
                                           1'000'000'000'000'000,
                                           10'000'000'000'000'000,
                                           100'000'000'000'000'000,
                                           1'000'000'000'000'000'000,
                                           10'000'000'000'000'000'000u};

// The eight decimal digits of value < 10^8, leading zeros included, as bytes in reading order
// (on a little-endian machine): the four pairs, then the digits of each, are split at once in
// the lanes of one word.
std::uint64_t eightDigits(std::uint64_t value) {
  std::uint64_t merged = value / 10'000 | (value % 10'000) << 32;
  std::uint64_t top = ((merged * 10'486) >> 20) & (0x7Full << 32 | 0x7Full);  // lanes / 100
  std::uint64_t pairs = ((merged - 100 * top) << 16) + top;
  std::uint64_t tens = ((pairs * 103) >> 10) & (0xFull << 48 | 0xFull << 32 | 0xFull << 16 | 0xFull);  // lanes / 10
  tens += (pairs - 10 * tens) << 8;
  return tens + 0x3030303030303030ull;
}

// value < 10^16 in exactly width digits (1 to 16) at `at`; returns the end. Below 8 digits it
// stores 8 bytes, past the end of the digits: callers leave room for that.
char* putDigits(char* at, std::uint64_t value, int width) {
  if constexpr (std::endian::native != std::endian::little) {
    return fixedDigits(at, value, width);
  } else if (width <= 8) {
    std::uint64_t text = eightDigits(value) >> (8 * (8 - width));
    std::memcpy(at, &text, 8);
  } else {
    std::uint64_t high = eightDigits(value / 100'000'000) >> (8 * (16 - width));
    std::uint64_t low = eightDigits(value % 100'000'000);
    std::memcpy(at, &high, 8);
    std::memcpy(at + width - 8, &low, 8);
  }
  return at + width;
}

// value in decimal at `at` (room for 20 bytes); returns the end.
char* putUnsigned(char* at, std::uint64_t value) {
  if (value < 10) {
    *at = static_cast<char>('0' + value);
    return at + 1;
  }
  // Status codes and other small numbers: a digit and a pair from the table.
  if (value < 1000) {
    if (value < 100) {
      std::memcpy(at, kDigitPairs + value * 2, 2);
      return at + 2;
    }
    at[0] = static_cast<char>('0' + value / 100);
    std::memcpy(at + 1, kDigitPairs + (value % 100) * 2, 2);
    return at + 3;
  }
  // The bit width bounds the digits to two neighbours; one comparison picks the right one.
  int count = static_cast<int>((std::bit_width(value) * 1233) >> 12);
  count += value >= kPowersOfTen[count];
  return count <= 16 ? putDigits(at, value, count) : fixedDigits(at, value, count);
}

// Room for 20 bytes.
char* putInt(char* at, std::int64_t value) {
  auto u = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *at++ = '-';
    u = ~u + 1;  // also right for the most negative value
  }
  return putUnsigned(at, u);
}

// value / 10^decimals: the integer part, then the fraction digits without trailing zeros.
char* fraction(char* at, std::uint64_t value, int decimals, std::uint64_t scale) {
  at = putUnsigned(at, value / scale);
  std::uint64_t rest = value % scale;
  if (rest == 0) return at;
  while (rest % 10 == 0) {
    rest /= 10;
    --decimals;
  }
  *at++ = '.';
  return putDigits(at, rest, decimals);
}

struct SplitTime {
  std::int64_t seconds;
  unsigned millis;
};

SplitTime split(std::int64_t nanoseconds) {
  std::int64_t seconds = nanoseconds / kSecond;
  std::int64_t rest = nanoseconds % kSecond;
  if (rest < 0) {
    --seconds;
    rest += kSecond;
  }
  return {seconds, static_cast<unsigned>(rest / 1'000'000)};
}

// "2022-05-13T15:27:55" into at; returns the end.
char* dateTime(char* at, const std::tm& tm) {
  long year = tm.tm_year + 1900L;
  if (year >= 0 && year <= 9999) {
    at = fixedDigits(at, static_cast<unsigned>(year), 4);
  } else {
    at = std::to_chars(at, at + 12, year).ptr;
  }
  *at++ = '-';
  at = fixedDigits(at, static_cast<unsigned>(tm.tm_mon + 1), 2);
  *at++ = '-';
  at = fixedDigits(at, static_cast<unsigned>(tm.tm_mday), 2);
  *at++ = 'T';
  at = fixedDigits(at, static_cast<unsigned>(tm.tm_hour), 2);
  *at++ = ':';
  at = fixedDigits(at, static_cast<unsigned>(tm.tm_min), 2);
  *at++ = ':';
  return fixedDigits(at, static_cast<unsigned>(tm.tm_sec), 2);
}

// "Z" or "+hhmm" / "-hhmm" into at; returns the end.
char* zone(char* at, long offsetSeconds) {
  if (offsetSeconds == 0) {
    *at++ = 'Z';
    return at;
  }
  *at++ = offsetSeconds < 0 ? '-' : '+';
  long minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  at = fixedDigits(at, static_cast<unsigned>(minutes / 60), 2);
  return fixedDigits(at, static_cast<unsigned>(minutes % 60), 2);
}

// The local time of one second, kept per thread: the zone look-up is costly and takes a lock.
struct LocalSecond {
  std::uint64_t zoneKey = 0;
  std::int64_t second = LLONG_MIN;
  char text[40];  // date, time and a placeholder for the milliseconds, then the zone
  std::size_t dateTimeLength = 0;
  std::size_t length = 0;
};

// The bytes that JSON strings copy as they are.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) plain[static_cast<std::size_t>(c)] = PlainJSONByte(static_cast<unsigned char>(c));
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
[[gnu::noinline]] char* escape(char* at, std::string_view text, std::size_t& i, std::size_t to) {
  const char* const base = text.data();
  const char* p = base + i;
  const char* const stop = base + to;
  while (p < stop) {
    const char* run = p;
    for (std::uint64_t word; stop - p >= 8; p += 8) {
      std::memcpy(&word, p, 8);
      if (!plainWord(word)) break;
    }
    while (p < stop && kPlain[static_cast<unsigned char>(*p)]) ++p;
    std::memcpy(at, run, static_cast<std::size_t>(p - run));
    at += p - run;
    if (p == stop) break;
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      *at++ = '\\';
      switch (c) {
        case '"': *at++ = '"'; break;
        case '\\': *at++ = '\\'; break;
        case '\n': *at++ = 'n'; break;
        case '\r': *at++ = 'r'; break;
        case '\t': *at++ = 't'; break;
        default:
          *at++ = 'u';
          *at++ = '0';
          *at++ = '0';
          *at++ = strings::kLowerHexDigits[c >> 4];
          *at++ = strings::kLowerHexDigits[c & 0xF];
      }
      ++p;
      continue;
    }
    std::size_t length = strings::Utf8Length(text, static_cast<std::size_t>(p - base));
    if (length == 0) {
      std::memcpy(at, "\\ufffd", 6);
      at += 6;
      ++p;
    } else {
      std::memcpy(at, p, length);
      at += length;
      p += length;
    }
  }
  i = static_cast<std::size_t>(p - base);
  return at;
}

// The digits of whole < 2^52 at `at` (room for 16 bytes); returns the end. Kept per thread, as
// the whole seconds of the clock change once a second.
char* putWholeSeconds(char* at, std::uint64_t whole) {
  thread_local std::uint64_t last = ~std::uint64_t{0};
  thread_local char text[24];  // 16 digits and the stores past them
  thread_local std::size_t size = 0;
  if (whole != last) {
    size = static_cast<std::size_t>(putUnsigned(text, whole) - text);
    last = whole;
  }
  std::memcpy(at, text, 16);
  return at + size;
}

// The shortest round-trip fixed digits of a double from 2^22 to 2^52 (either sign), which holds
// every clock reading; null for other values. There a unit of the last place is below 1, so
// only the fraction's digits are to be chosen, and the fraction is k / 2^q exactly (q from 1 to
// 30). The grid of 10^-J with 10^(J-1) < 2^q < 10^J always has a point within half a unit of
// the last place, and the next coarser grid at most one: that one, with its trailing zeros
// dropped, if it is there (the bounds count when the significand is even, as reading a decimal
// rounds half to even), else the point of the fine grid nearest the value. All of it fits
// 64-bit integers.
char* clockSeconds(char* at, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, 8);
  int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  if (exponent < 22 || exponent > 51) return nullptr;
  std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  int q = 52 - exponent;
  std::uint64_t whole = significand >> q;
  std::uint64_t k = significand & ((std::uint64_t{1} << q) - 1);
  bool inclusive = (significand & 1) == 0;
  const std::uint64_t half = std::uint64_t{1} << (q - 1);
  // The point of the grid of 10^-j nearest the fraction, as a count of 10^-j, halves to even.
  auto nearest = [&](int j, std::uint64_t& scaled) {
    scaled = k * kPowersOfTen[j];  // the fraction in units of 10^-j / 2^q
    std::uint64_t quotient = scaled >> q;
    std::uint64_t rest = scaled & ((std::uint64_t{1} << q) - 1);
    if (rest > half || (rest == half && (quotient & 1) != 0)) ++quotient;
    return quotient;
  };
  int fine = ((q * 1233) >> 12) + 1;  // the J above: q * log10(2) is never a whole number
  int j = fine - 1;
  std::uint64_t scaled;
  std::uint64_t digits = nearest(j, scaled);
  std::uint64_t point = digits << q;
  std::uint64_t distance = point > scaled ? point - scaled : scaled - point;
  // Half a unit of the last place, in the same units, is 10^j / 2.
  if (2 * distance > kPowersOfTen[j] || (2 * distance == kPowersOfTen[j] && !inclusive)) {
    j = fine;
    digits = nearest(j, scaled);
  }
  if (digits == kPowersOfTen[j]) {  // rounded up into the next whole number
    ++whole;
    digits = 0;
  }
  if (bits >> 63) *at++ = '-';
  at = putWholeSeconds(at, whole);
  if (digits != 0) {
    while (digits % 10 == 0) {
      digits /= 10;
      --j;
    }
    *at++ = '.';
    at = putDigits(at, digits, j);
  }
  return at;
}

// The room putSeconds takes: nanoseconds / 1e9 lies within 9.3e9, so the fixed form has at
// most 10 integer digits, or a point and 9 zeros before 17 significant digits; with the stores
// past the end that putDigits makes, it stays within 40 bytes.
constexpr std::size_t kSecondsRoom = 40;

char* putSeconds(char* at, std::int64_t nanoseconds) {
  std::uint64_t u = static_cast<std::uint64_t>(nanoseconds);
  if (nanoseconds < 0) u = ~u + 1;
  if (u < 1'000'000'000'000'000) {
    // At most 15 significant digits: the exact decimal reads back as the quotient's double, and
    // no other decimal of as few digits does, so it is the shortest form.
    if (nanoseconds < 0) *at++ = '-';
    return fraction(at, u, 9, 1'000'000'000);
  }
  double seconds = static_cast<double>(nanoseconds) / 1e9;
  if (char* end = clockSeconds(at, seconds)) return end;
  // The shortest round-trip digits, then the exponent spelled out as zeros.
  char scientific[32];
  const char* end = std::to_chars(scientific, scientific + sizeof scientific, seconds,
                                  std::chars_format::scientific).ptr;
  const char* p = scientific;
  if (*p == '-') {
    *at++ = '-';
    ++p;
  }
  char digits[24];
  int count = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  bool negative = p + 1 < end && p[1] == '-';
  std::from_chars(p + 2, end, exponent);
  if (negative) exponent = -exponent;
  if (exponent >= 0) {
    for (int i = 0; i <= exponent; ++i) *at++ = i < count ? digits[i] : '0';
    if (count > exponent + 1) {
      *at++ = '.';
      for (int i = exponent + 1; i < count; ++i) *at++ = digits[i];
    }
  } else {
    *at++ = '0';
    *at++ = '.';
    for (int i = 1; i < -exponent; ++i) *at++ = '0';
    for (int i = 0; i < count; ++i) *at++ = digits[i];
  }
  return at;
}

// The room putDuration takes: 25 bytes for "-2562047h47m16.854775808s", and the stores past
// the end that putDigits makes.
constexpr std::size_t kDurationRoom = 40;

char* putDuration(char* at, std::int64_t nanoseconds) {
  if (nanoseconds == 0) {
    std::memcpy(at, "0s", 2);
    return at + 2;
  }
  std::uint64_t u = static_cast<std::uint64_t>(nanoseconds);
  if (nanoseconds < 0) {
    *at++ = '-';
    u = ~u + 1;  // also right for the most negative value
  }
  if (u < 1'000) {
    at = putUnsigned(at, u);
    *at++ = 'n';
    *at++ = 's';
  } else if (u < 1'000'000) {
    at = fraction(at, u, 3, 1'000);
    std::memcpy(at, "\u00b5s", 3);
    at += 3;
  } else if (u < 1'000'000'000) {
    at = fraction(at, u, 6, 1'000'000);
    *at++ = 'm';
    *at++ = 's';
  } else {
    std::uint64_t seconds = u / 1'000'000'000;
    std::uint64_t hours = seconds / 3600;
    std::uint64_t minutes = seconds / 60 % 60;
    if (hours > 0) {
      at = putUnsigned(at, hours);
      *at++ = 'h';
    }
    if (hours > 0 || minutes > 0) {
      at = putUnsigned(at, minutes);
      *at++ = 'm';
    }
    at = fraction(at, u % 60'000'000'000, 9, 1'000'000'000);
    *at++ = 's';
  }
  return at;
}

// Texts longer than this go in pieces, so that a long text does not reserve six times its size.
constexpr std::size_t kPiece = 4096;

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

// The quoted text at `at`, which has room for 6 * text.size() + 2 bytes (text.size() <= kPiece);
// returns the end. Inlined where records are encoded, since most texts are short and plain.
#if defined(__SSE2__)
// True when none of the 16 bytes needs an escape or a UTF-8 check. As signed bytes, those below
// 0x20 are the control bytes and the ones from 0x80 up.
[[gnu::always_inline]] inline bool plainBlock(__m128i block) {
  __m128i special = _mm_or_si128(
      _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
  return _mm_movemask_epi8(special) == 0;
}

[[gnu::always_inline]] inline __m128i load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

[[gnu::always_inline]] inline char* putString(char* at, std::string_view text) {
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
#else
[[gnu::always_inline]] inline char* putString(char* at, std::string_view text) {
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
#endif

[[gnu::noinline]] Cursor longString(Buffer& out, Cursor c, std::string_view text) {
  room(out, c, 1);
  *c.at++ = '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t to = std::min(text.size(), i + kPiece);
    room(out, c, 6 * (to - i) + 4);
    c.at = escape(c.at, text, i, to);
  }
  room(out, c, 1);
  *c.at++ = '"';
  return c;
}

// The quoted text, known to need no escapes, and then room for `after` more bytes.
[[gnu::always_inline]] inline void plainString(Buffer& out, Cursor& c, std::string_view text, std::size_t after) {
  room(out, c, text.size() + 2 + after);
  *c.at++ = '"';
  c.at = put(c.at, text);
  *c.at++ = '"';
}

// The quoted text, and then room for `after` more bytes.
[[gnu::always_inline]] inline void string(Buffer& out, Cursor& c, std::string_view text, std::size_t after) {
  if (text.size() <= kPiece) [[likely]] {
    room(out, c, 6 * text.size() + 2 + after);
    c.at = putString(c.at, text);
    return;
  }
  c = longString(out, c, text);
  room(out, c, after);
}

// The room the longest of a field's values but a text takes.
constexpr std::size_t kValueRoom = std::max({std::size_t{20}, kSecondsRoom, kDurationRoom + 2});

// A field after its separator; room for `after` more bytes follows.
[[gnu::always_inline]] inline void field(Buffer& out, Cursor& c, const Field& field, bool console,
                                         std::size_t after) {
  if (field.plainKey) {
    plainString(out, c, field.key, 2 + kValueRoom + after);
  } else {
    string(out, c, field.key, 2 + kValueRoom + after);
  }
  if (console) {
    *c.at++ = ':';
    *c.at++ = ' ';
  } else {
    *c.at++ = ':';
  }
  switch (field.type) {
    case Field::Type::kInt:
      c.at = putInt(c.at, field.number);
      break;
    case Field::Type::kText:
      string(out, c, field.text, after);
      break;
    case Field::Type::kDuration:
      if (console) {
        *c.at++ = '"';
        c.at = putDuration(c.at, field.number);
        *c.at++ = '"';
      } else {
        c.at = putSeconds(c.at, field.number);
      }
      break;
  }
}

// The opening of a JSON record up to the time: {"level":"info","ts":
struct JSONHead {
  char text[32];
  std::size_t size;
};

constexpr std::array<JSONHead, kLevelCount> kJSONHeads = [] {
  std::array<JSONHead, kLevelCount> heads{};
  const std::string_view names[] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
  for (std::size_t i = 0; i < heads.size(); ++i) {
    std::size_t n = 0;
    for (char ch : std::string_view("{\"level\":\"")) heads[i].text[n++] = ch;
    for (char ch : names[i]) heads[i].text[n++] = ch;
    for (char ch : std::string_view("\",\"ts\":")) heads[i].text[n++] = ch;
    heads[i].size = n;
  }
  return heads;
}();

}  // namespace

std::string_view LevelText(Level level, bool upperCase) {
  switch (level) {
    case Level::kDebug: return upperCase ? "DEBUG" : "debug";
    case Level::kInfo: return upperCase ? "INFO" : "info";
    case Level::kWarn: return upperCase ? "WARN" : "warn";
    case Level::kError: return upperCase ? "ERROR" : "error";
    case Level::kDPanic: return upperCase ? "DPANIC" : "dpanic";
    case Level::kPanic: return upperCase ? "PANIC" : "panic";
    case Level::kFatal: return upperCase ? "FATAL" : "fatal";
  }
  return upperCase ? "UNKNOWN" : "unknown";
}

std::string_view LastTwoComponents(std::string_view path) {
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  std::size_t before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

void AppendJSONString(Buffer& out, std::string_view text) {
  Cursor c = begin(out);
  string(out, c, text, 0);
  out.Commit(c.at);
}

void AppendDuration(Buffer& out, std::int64_t nanoseconds) {
  char* at = out.Reserve(kDurationRoom);
  out.Commit(putDuration(at, nanoseconds));
}

void AppendSeconds(Buffer& out, std::int64_t nanoseconds) {
  char* at = out.Reserve(kSecondsRoom);
  out.Commit(putSeconds(at, nanoseconds));
}

void AppendLocalTime(Buffer& out, std::int64_t nanoseconds, std::uint64_t zoneKey) {
  thread_local LocalSecond cache;
  SplitTime t = split(nanoseconds);
  if (cache.second != t.seconds || cache.zoneKey != zoneKey) {
    std::time_t seconds = static_cast<std::time_t>(t.seconds);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char* at = dateTime(cache.text, tm);
    cache.dateTimeLength = static_cast<std::size_t>(at - cache.text);
    std::memcpy(at, ".000", 4);
    at = zone(at + 4, tm.tm_gmtoff);
    cache.length = static_cast<std::size_t>(at - cache.text);
    cache.second = t.seconds;
    cache.zoneKey = zoneKey;
  }
  char* at = out.Reserve(cache.length);
  std::memcpy(at, cache.text, cache.length);
  fixedDigits(at + cache.dateTimeLength + 1, t.millis, 3);
  out.Commit(at + cache.length);
}

void AppendUTCTime(Buffer& out, std::int64_t nanoseconds) {
  SplitTime t = split(nanoseconds);
  std::time_t seconds = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char* at = dateTime(out.Reserve(40), tm);
  *at++ = '.';
  at = fixedDigits(at, t.millis, 3);
  *at++ = 'Z';
  out.Commit(at);
}

void AppendCaller(Buffer& out, std::string_view path, unsigned line) {
  std::string_view tail = LastTwoComponents(path);
  char* at = out.Reserve(tail.size() + 24);
  at = put(at, tail);
  *at++ = ':';
  out.Commit(putUnsigned(at, line));
}

namespace {

// The caller text: made beforehand, or from the file and the line.
[[gnu::always_inline]] inline std::string_view callerText(const Entry& entry, char (&scratch)[kCallerTextRoom]) {
  if (!entry.caller.empty()) return entry.caller;
  std::string_view tail = LastTwoComponents(entry.file);
  if (tail.size() + 24 > kCallerTextRoom) return {};
  char* at = put(scratch, tail);
  *at++ = ':';
  at = putUnsigned(at, entry.line);
  return {scratch, static_cast<std::size_t>(at - scratch)};
}

}  // namespace

void EncodeConsole(Buffer& out, const Entry& entry, std::uint64_t zoneKey) {
  AppendLocalTime(out, entry.time, zoneKey);
  char scratch[kCallerTextRoom];
  std::string_view caller = entry.file.empty() ? std::string_view() : callerText(entry, scratch);
  std::string_view level = LevelText(entry.level, true);
  Cursor c = begin(out);
  room(out, c, 2 + level.size() + 1);
  *c.at++ = '\t';
  c.at = put(c.at, level);
  if (!entry.file.empty()) {
    if (caller.empty()) {  // a path too long for the scratch text
      out.Commit(c.at);
      out.Push('\t');
      AppendCaller(out, entry.file, entry.line);
      c = begin(out);
    } else {
      room(out, c, 1 + caller.size());
      *c.at++ = '\t';
      c.at = put(c.at, caller);
    }
  }
  room(out, c, 1 + entry.message.size() + 4);
  *c.at++ = '\t';
  c.at = put(c.at, entry.message);
  if (!entry.fields.empty()) {
    *c.at++ = '\t';
    *c.at++ = '{';
    bool first = true;
    for (const Field& f : entry.fields) {
      if (!first) {
        room(out, c, 2);
        *c.at++ = ',';
        *c.at++ = ' ';
      }
      first = false;
      field(out, c, f, true, 1);
    }
    *c.at++ = '}';
  }
  room(out, c, 1 + entry.stack.size() + 1);
  if (!entry.stack.empty()) {
    *c.at++ = '\n';
    c.at = put(c.at, entry.stack);
  }
  *c.at++ = '\n';
  out.Commit(c.at);
}

void EncodeJSON(Buffer& out, const Entry& entry) {
  Cursor c = begin(out);
  const JSONHead& head = kJSONHeads[static_cast<std::size_t>(static_cast<int>(entry.level) - static_cast<int>(Level::kDebug))];
  room(out, c, sizeof head.text + kSecondsRoom + 12);
  std::memcpy(c.at, head.text, sizeof head.text);  // a whole, fixed-size copy; the size counts
  c.at += head.size;
  c.at = putSeconds(c.at, entry.time);
  if (!entry.file.empty()) {
    c.at = put(c.at, ",\"caller\":");
    char scratch[kCallerTextRoom];
    std::string_view caller = callerText(entry, scratch);
    if (caller.empty()) {  // a path too long for the scratch text
      // The path as a JSON string, its closing quote moved behind the line number.
      string(out, c, LastTwoComponents(entry.file), 0);
      --c.at;
      room(out, c, 22);
      *c.at++ = ':';
      c.at = putUnsigned(c.at, entry.line);
      *c.at++ = '"';
    } else if (entry.plainCaller && !entry.caller.empty()) {
      plainString(out, c, caller, 0);
    } else {
      string(out, c, caller, 0);
    }
  }
  room(out, c, 7);
  c.at = put(c.at, ",\"msg\":");
  if (entry.plainMessage) {
    plainString(out, c, entry.message, 1);
  } else {
    string(out, c, entry.message, 1);
  }
  for (const Field& f : entry.fields) {
    *c.at++ = ',';
    field(out, c, f, false, 1);
  }
  if (!entry.stack.empty()) {
    room(out, c, 14);
    c.at = put(c.at, ",\"stacktrace\":");
    string(out, c, entry.stack, 0);
  }
  room(out, c, 2);
  *c.at++ = '}';
  *c.at++ = '\n';
  out.Commit(c.at);
}

}  // namespace logging
