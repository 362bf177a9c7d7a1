#include <lumaris/server/request-id.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <lumaris/strings/bytes16.h>
#include <lumaris/utils/random.h>

namespace server {

namespace {

std::atomic<RandomSource> randomSource{&utils::SecureRandom};

// Fills buf from the secure source; a read may come back short or be interrupted by a signal.
void fillRandom(std::uint8_t* buf, std::size_t size) {
  RandomSource source = randomSource.load(std::memory_order_relaxed);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = source(buf + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
}

using Bytes = strings::Bytes16;
using SignedBytes = strings::SignedBytes16;

// The digits of sixteen nibbles, one to a byte: '0' + n, and 39 more from 10 up to reach 'a'.
// Compared as signed bytes, which every target compares in one instruction.
Bytes hexDigits(Bytes nibbles) {
  const auto letters = reinterpret_cast<Bytes>(reinterpret_cast<SignedBytes>(nibbles) > 9);
  return nibbles + '0' + (letters & ('a' - '0' - 10));
}

}  // namespace

// All 32 digits at once, high nibble before low, then stored so that each later store puts
// its group in place over what the one before left there: the first 16 digits hold the groups
// of 8, 4 and 4, the last 16 those of 4 and 12.
void RequestUUID::FormatTo(char* out) const {
  Bytes all;
  std::memcpy(&all, bytes.data(), sizeof all);
  const Bytes high = all >> 4;
  const Bytes low = all & 0x0f;
  const Bytes first = hexDigits(
      __builtin_shufflevector(high, low, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
  const Bytes last = hexDigits(__builtin_shufflevector(
      high, low, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
  const Bytes middle =
      __builtin_shufflevector(first, first, 8, 9, 10, 11, 8, 9, 10, 11, 8, 9, 10, 11, 8, 9, 10, 11);
  std::memcpy(out + 2, &first, 16);  // digits 12-15 at 14
  std::memcpy(out, &first, 8);       // digits 0-7 at 0
  std::memcpy(out + 9, &middle, 4);  // digits 8-11 at 9
  std::memcpy(out + 20, &last, 16);  // digits 20-31 at 24
  std::memcpy(out + 19, &last, 4);   // digits 16-19 at 19
  out[8] = out[13] = out[18] = out[23] = '-';
}

RequestUUID NewRequestUUID() {
  RequestUUID id;
  fillRandom(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

RandomSource SetRandomSource(RandomSource source) {
  return randomSource.exchange(source == nullptr ? &utils::SecureRandom : source);
}

}  // namespace server
