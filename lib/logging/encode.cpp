#include "lib/logging/encode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

namespace logging {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

void appendInt(Buffer& out, std::int64_t value) {
  char* at = out.Reserve(24);
  out.Commit(std::to_chars(at, at + 24, value).ptr);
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

// value / 10^decimals: the integer part, then the fraction digits without trailing zeros.
char* fraction(char* at, std::uint64_t value, int decimals, std::uint64_t scale) {
  at = std::to_chars(at, at + 24, value / scale).ptr;
  std::uint64_t rest = value % scale;
  if (rest == 0) return at;
  *at++ = '.';
  char* digits = at;
  at = fixedDigits(at, rest, decimals);
  while (at > digits && at[-1] == '0') --at;
  return at;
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
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

constexpr char kHex[] = "0123456789abcdef";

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

// Length of the well-formed UTF-8 sequence of two or more bytes that starts text[i], or 0.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  auto continuation = [&](std::size_t k) { return i + k < text.size() && (at(k) & 0xC0) == 0x80; };
  unsigned char lead = at(0);
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1)) return 0;
    // No overlong forms and no surrogates.
    unsigned char second = at(1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) return 0;
    return continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1)) return 0;
    // No overlong forms and nothing above U+10FFFF.
    unsigned char second = at(1);
    if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) return 0;
    return continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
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
          *at++ = kHex[c >> 4];
          *at++ = kHex[c & 0xF];
      }
      ++p;
      continue;
    }
    std::size_t length = sequenceLength(text, static_cast<std::size_t>(p - base));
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

constexpr std::uint64_t kPowersOfTen[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000,
                                           100'000'000, 1'000'000'000, 10'000'000'000};

// The shortest round-trip fixed digits of a value of the size of a clock reading (2^27 to 2^52,
// either sign); null for other values. Below 2^52 a unit of the last place is under 1, so only
// the fraction's digits are to be chosen: the fewest j whose nearest multiple of 10^-j lies
// within half a unit of the last place (the bounds count when the significand is even, as
// reading a decimal rounds half to even). The fraction is k / 2^q exactly, so each test is a
// multiplication and shifts.
char* clockSeconds(char* at, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, 8);
  int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  if (exponent < 27 || exponent > 51) return nullptr;
  std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  int q = 52 - exponent;  // fraction bits: 1 to 25
  std::uint64_t whole = significand >> q;
  std::uint64_t k = significand & ((std::uint64_t{1} << q) - 1);
  bool inclusive = (significand & 1) == 0;
  __extension__ typedef unsigned __int128 u128;
  const u128 unit = u128{1} << q;
  // The nearest multiple of 10^-j (as a count of them) if it reads back as the value, else -1.
  auto nearest = [&](int j) -> std::int64_t {
    std::uint64_t scale = kPowersOfTen[j];
    u128 scaled = static_cast<u128>(k) * scale;  // the fraction in units of 10^-j / 2^q
    u128 quotient = scaled >> q;
    u128 rest = scaled & (unit - 1);
    if (2 * rest > unit || (2 * rest == unit && (quotient & 1) != 0)) ++quotient;
    u128 near = quotient << q;
    u128 distance = near > scaled ? near - scaled : scaled - near;
    // Half a unit of the last place, in the same units, is 10^j / 2.
    if (2 * distance > scale || (2 * distance == scale && !inclusive)) return -1;
    return static_cast<std::int64_t>(quotient);
  };
  // A grid that holds a point of the interval has finer grids that do too: start where the
  // grid is about as fine as the interval is wide, then step to the coarsest that holds one.
  int j = (q * 1233) >> 12;  // about q * log10(2)
  std::int64_t digits = nearest(j);
  if (digits < 0) {
    while (digits < 0) digits = nearest(++j);
  } else {
    while (j > 0) {
      std::int64_t coarser = nearest(j - 1);
      if (coarser < 0) break;
      digits = coarser;
      --j;
    }
  }
  std::uint64_t integer = whole;
  if (static_cast<std::uint64_t>(digits) == kPowersOfTen[j]) {  // rounded up into the next whole number
    ++integer;
    digits = 0;
  }
  if (bits >> 63) *at++ = '-';
  at = std::to_chars(at, at + 24, integer).ptr;
  if (digits != 0) {
    *at++ = '.';
    at = fixedDigits(at, static_cast<std::uint64_t>(digits), j);
  }
  return at;
}

// The last two components of path; the one path of the last call is remembered per thread,
// as a logging statement names the same file every time.
std::string_view lastTwoComponents(std::string_view path) {
  thread_local const char* lastPath = nullptr;
  thread_local std::size_t lastSize = 0;
  thread_local std::size_t lastStart = 0;
  if (path.data() == lastPath && path.size() == lastSize) return path.substr(lastStart);
  std::size_t start = 0;
  std::size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    std::size_t before = path.rfind('/', last - 1);
    if (before != std::string_view::npos) start = before + 1;
  }
  lastPath = path.data();
  lastSize = path.size();
  lastStart = start;
  return path.substr(start);
}

[[gnu::noinline]] void appendLongString(Buffer& out, std::string_view text, std::size_t piece) {
  out.Push('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t to = std::min(text.size(), i + piece);
    char* at = out.Reserve(6 * (to - i) + 4);
    out.Commit(escape(at, text, i, to));
  }
  out.Push('"');
}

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

// The quoted text; inlined where records are encoded, since most texts are short and plain.
[[gnu::always_inline]] inline void appendString(Buffer& out, std::string_view text) {
  // In pieces, so that a long text does not reserve six times its size at once.
  constexpr std::size_t kPiece = 4096;
  if (text.size() <= kPiece) {
    char* at = out.Reserve(6 * text.size() + 2);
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
      out.Commit(at);
      return;
    }
    if (left == 0) {
      *at++ = '"';
      out.Commit(at);
      return;
    }
    if (left < 8 && text.size() >= 8) {
      // The last word, overlapping bytes already copied, covers the last few bytes.
      std::uint64_t word;
      std::memcpy(&word, end - 8, 8);
      if (plainWord(word)) {
        std::memcpy(at + left - 8, &word, 8);
        at += left;
        *at++ = '"';
        out.Commit(at);
        return;
      }
    }
    std::size_t i = static_cast<std::size_t>(p - text.data());
    at = escape(at, text, i, text.size());
    *at++ = '"';
    out.Commit(at);
    return;
  }
  appendLongString(out, text, kPiece);
}

[[gnu::always_inline]] inline void appendField(Buffer& out, const Field& field, bool console) {
  appendString(out, field.key);
  out.Append(console ? ": " : ":");
  switch (field.type) {
    case Field::Type::kInt:
      appendInt(out, field.number);
      break;
    case Field::Type::kText:
      appendString(out, field.text);
      break;
    case Field::Type::kDuration:
      if (console) {
        out.Push('"');
        AppendDuration(out, field.number);
        out.Push('"');
      } else {
        AppendSeconds(out, field.number);
      }
      break;
  }
}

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

void AppendJSONString(Buffer& out, std::string_view text) { appendString(out, text); }

void AppendDuration(Buffer& out, std::int64_t nanoseconds) {
  char* at = out.Reserve(48);
  if (nanoseconds == 0) {
    std::memcpy(at, "0s", 2);
    out.Commit(at + 2);
    return;
  }
  std::uint64_t u = static_cast<std::uint64_t>(nanoseconds);
  if (nanoseconds < 0) {
    *at++ = '-';
    u = ~u + 1;  // also right for the most negative value
  }
  if (u < 1'000) {
    at = std::to_chars(at, at + 8, u).ptr;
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
      at = std::to_chars(at, at + 24, hours).ptr;
      *at++ = 'h';
    }
    if (hours > 0 || minutes > 0) {
      at = std::to_chars(at, at + 4, minutes).ptr;
      *at++ = 'm';
    }
    at = fraction(at, u % 60'000'000'000, 9, 1'000'000'000);
    *at++ = 's';
  }
  out.Commit(at);
}

void AppendSeconds(Buffer& out, std::int64_t nanoseconds) {
  // Room for any double in fixed notation.
  char* at = out.Reserve(352);
  std::uint64_t u = static_cast<std::uint64_t>(nanoseconds);
  if (nanoseconds < 0) u = ~u + 1;
  if (u < 1'000'000'000'000'000) {
    // At most 15 significant digits: the exact decimal reads back as the quotient's double, and
    // no other decimal of as few digits does, so it is the shortest form.
    if (nanoseconds < 0) *at++ = '-';
    out.Commit(fraction(at, u, 9, 1'000'000'000));
    return;
  }
  double seconds = static_cast<double>(nanoseconds) / 1e9;
  if (char* end = clockSeconds(at, seconds)) {
    out.Commit(end);
    return;
  }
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
  out.Commit(at);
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
  out.Append(lastTwoComponents(path));
  out.Push(':');
  appendInt(out, line);
}

void EncodeConsole(Buffer& out, const Entry& entry, std::uint64_t zoneKey) {
  AppendLocalTime(out, entry.time, zoneKey);
  out.Push('\t');
  out.Append(LevelText(entry.level, true));
  if (!entry.file.empty()) {
    out.Push('\t');
    AppendCaller(out, entry.file, entry.line);
  }
  out.Push('\t');
  out.Append(entry.message);
  if (!entry.fields.empty()) {
    out.Append("\t{");
    bool first = true;
    for (const Field& field : entry.fields) {
      if (!first) out.Append(", ");
      first = false;
      appendField(out, field, true);
    }
    out.Push('}');
  }
  if (!entry.stack.empty()) {
    out.Push('\n');
    out.Append(entry.stack);
  }
  out.Push('\n');
}

void EncodeJSON(Buffer& out, const Entry& entry) {
  out.Append("{\"level\":\"");
  out.Append(LevelText(entry.level, false));
  out.Append("\",\"ts\":");
  AppendSeconds(out, entry.time);
  if (!entry.file.empty()) {
    // The path as a JSON string, its closing quote moved behind the line number.
    out.Append(",\"caller\":");
    appendString(out, lastTwoComponents(entry.file));
    out.Truncate(out.size() - 1);
    out.Push(':');
    appendInt(out, entry.line);
    out.Push('"');
  }
  out.Append(",\"msg\":");
  appendString(out, entry.message);
  for (const Field& field : entry.fields) {
    out.Push(',');
    appendField(out, field, false);
  }
  if (!entry.stack.empty()) {
    out.Append(",\"stacktrace\":");
    AppendJSONString(out, entry.stack);
  }
  out.Append("}\n");
}

}  // namespace logging
