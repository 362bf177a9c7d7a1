#include <lumaris/server/request-id.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <lumaris/strings/hex.h>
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

// The two lower-case hex digits of every byte value.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> pairs{};
  for (std::size_t b = 0; b < 256; ++b) {
    pairs[2 * b] = strings::kLowerHexDigits[b >> 4];
    pairs[2 * b + 1] = strings::kLowerHexDigits[b & 0x0f];
  }
  return pairs;
}();

// Where each byte's two digits go in the 8-4-4-4-12 form.
constexpr std::array<std::uint8_t, 16> kAt = {
    0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// Each byte's two digits copied to their place, the places constants of the code.
template <std::size_t... I>
void putPairs(const std::array<std::uint8_t, 16>& bytes, char* out, std::index_sequence<I...>) {
  (std::memcpy(out + kAt[I], &kHexPairs[2 * std::size_t{bytes[I]}], 2), ...);
}

}  // namespace

void RequestUUID::FormatTo(char* out) const {
  putPairs(bytes, out, std::make_index_sequence<16>());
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
