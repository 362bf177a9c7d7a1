// The time and duration texts: seconds since the epoch, durations, and local and UTC times.
#include <lumaris/logging/time-text.h>

#include <charconv>
#include <cstring>
#include <ctime>

#include <lumaris/logging/digits.h>
#include <lumaris/logging/encode.h>

namespace logging {
namespace {

using detail::fixedDigits;
using detail::kPowersOfTen;
using detail::putDigits;
using detail::putUnsigned;

constexpr std::int64_t kSecond = 1'000'000'000;

// value / 10^decimals: the integer part, then the fraction digits without trailing zeros. All
// the digits are written, then the zeros at their end dropped: the rest is not 0, so a digit
// other than 0 stops that before the point.
char* fraction(char* at, std::uint64_t value, int decimals, std::uint64_t scale) {
  at = putUnsigned(at, value / scale);
  std::uint64_t rest = value % scale;
  if (rest == 0) return at;
  *at++ = '.';
  if (decimals == 3) {  // microseconds, the usual took of a request: a digit and a pair
    at[0] = static_cast<char>('0' + rest / 100);
    std::memcpy(at + 1, detail::kDigitPairs + (rest % 100) * 2, 2);
    at += 3;
  } else {
    at = putDigits(at, rest, decimals);
  }
  while (at[-1] == '0') --at;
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
  std::uint64_t start = 0;  // the second's first nanosecond since the epoch, as it wraps
  // Date, time and a placeholder for the milliseconds, then the zone; copied whole.
  char text[detail::kLocalTimeRoom] = {};
  std::size_t millisAt = 0;
  std::size_t length = 0;  // 0 until the first record
};

// The cache made for the second of nanoseconds. Out of line, once a second, so that the usual
// copy from the cache saves and restores no registers for it.
[[gnu::noinline]] void newSecond(LocalSecond& cache, std::int64_t nanoseconds,
                                 std::uint64_t zoneKey) {
  SplitTime t = split(nanoseconds);
  std::time_t seconds = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char* end = dateTime(cache.text, tm);
  cache.millisAt = static_cast<std::size_t>(end - cache.text) + 1;
  std::memcpy(end, ".000", 4);
  end = zone(end + 4, tm.tm_gmtoff);
  cache.length = static_cast<std::size_t>(end - cache.text);
  cache.start = static_cast<std::uint64_t>(t.seconds) * std::uint64_t{kSecond};
  cache.zoneKey = zoneKey;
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

}  // namespace

namespace detail {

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
  const char* end =
      std::to_chars(
          scientific, scientific + sizeof scientific, seconds, std::chars_format::scientific)
          .ptr;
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

char* putLocalTime(char* at, std::int64_t nanoseconds, std::uint64_t zoneKey) {
  thread_local LocalSecond cache;
  // Within the cached second only the milliseconds change: no division into seconds.
  std::uint64_t into = static_cast<std::uint64_t>(nanoseconds) - cache.start;
  if (into >= std::uint64_t{kSecond} || cache.zoneKey != zoneKey || cache.length == 0)
      [[unlikely]] {
    newSecond(cache, nanoseconds, zoneKey);
    into = static_cast<std::uint64_t>(nanoseconds) - cache.start;
  }
  std::memcpy(at, cache.text, sizeof cache.text);
  auto millis = static_cast<unsigned>(into / 1'000'000);
  char* digits = at + cache.millisAt;
  digits[0] = static_cast<char>('0' + millis / 100);
  std::memcpy(digits + 1, detail::kDigitPairs + (millis % 100) * 2, 2);
  return at + cache.length;
}

}  // namespace detail

void AppendDuration(Buffer& out, std::int64_t nanoseconds) {
  char* at = out.Reserve(detail::kDurationRoom);
  out.Commit(detail::putDuration(at, nanoseconds));
}

void AppendSeconds(Buffer& out, std::int64_t nanoseconds) {
  char* at = out.Reserve(detail::kSecondsRoom);
  out.Commit(detail::putSeconds(at, nanoseconds));
}

void AppendLocalTime(Buffer& out, std::int64_t nanoseconds, std::uint64_t zoneKey) {
  char* at = out.Reserve(detail::kLocalTimeRoom);
  out.Commit(detail::putLocalTime(at, nanoseconds, zoneKey));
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

}  // namespace logging
