// The decimal digits of integers, stored straight at a write position with no bounds kept: the
// callers leave the room each form names. Shared by the record encoders and the time texts, and
// inline, since the encoders' hot paths run through them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace logging::detail {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline constexpr std::uint64_t kPowersOfTen[] = {1,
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

// Writes value with exactly width digits (value fits), two at a time from the right.
inline char* fixedDigits(char* at, std::uint64_t value, int width) {
  int i = width;
  for (; i >= 2; value /= 100) {
    i -= 2;
    std::memcpy(at + i, kDigitPairs + (value % 100) * 2, 2);
  }
  if (i == 1) at[0] = static_cast<char>('0' + value % 10);
  return at + width;
}

// The eight decimal digits of value < 10^8, leading zeros included, as bytes in reading order
// (on a little-endian machine): the four pairs, then the digits of each, are split at once in
// the lanes of one word.
inline std::uint64_t eightDigits(std::uint64_t value) {
  std::uint64_t merged = value / 10'000 | (value % 10'000) << 32;
  std::uint64_t top = ((merged * 10'486) >> 20) & (0x7Full << 32 | 0x7Full);  // lanes / 100
  std::uint64_t pairs = ((merged - 100 * top) << 16) + top;
  std::uint64_t tens =
      ((pairs * 103) >> 10) & (0xFull << 48 | 0xFull << 32 | 0xFull << 16 | 0xFull);  // lanes / 10
  tens += (pairs - 10 * tens) << 8;
  return tens + 0x3030303030303030ull;
}

// value < 10^16 in exactly width digits (1 to 16) at `at`; returns the end. Below 8 digits it
// stores 8 bytes, past the end of the digits: callers leave room for that.
inline char* putDigits(char* at, std::uint64_t value, int width) {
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
inline char* putUnsigned(char* at, std::uint64_t value) {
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
inline char* putInt(char* at, std::int64_t value) {
  auto u = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *at++ = '-';
    u = ~u + 1;  // also right for the most negative value
  }
  return putUnsigned(at, u);
}

}  // namespace logging::detail
