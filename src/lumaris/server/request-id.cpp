#include <lumaris/server/request-id.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

void RequestUUID::FormatPortableTo(char* out) const {
  putPairs(bytes, out, std::make_index_sequence<16>());
  out[8] = out[13] = out[18] = out[23] = '-';
}

#if defined(__SSE2__)
namespace {

// The digits of sixteen nibbles, one to a byte: '0' + n, and 39 more from 10 up to reach 'a'.
__m128i hexDigits(__m128i nibbles) {
  const __m128i letters = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')),
                      _mm_and_si128(letters, _mm_set1_epi8('a' - '0' - 10)));
}

}  // namespace

// All 32 digits at once, high nibble before low, then stored so that each later store puts
// its group in place over what the one before left there: the first 16 digits hold the groups
// of 8, 4 and 4, the last 16 those of 4 and 12.
void RequestUUID::FormatTo(char* out) const {
  const __m128i all = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()));
  const __m128i low = _mm_and_si128(all, _mm_set1_epi8(0x0f));
  const __m128i high = _mm_and_si128(_mm_srli_epi16(all, 4), _mm_set1_epi8(0x0f));
  const __m128i first = hexDigits(_mm_unpacklo_epi8(high, low));
  const __m128i last = hexDigits(_mm_unpackhi_epi8(high, low));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), first);  // digits 12-15 at 14
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), first);      // digits 0-7 at 0
  const int middle = _mm_cvtsi128_si32(_mm_srli_si128(first, 8));
  std::memcpy(out + 9, &middle, 4);                              // digits 8-11 at 9
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 20), last);  // digits 20-31 at 24
  const int fourth = _mm_cvtsi128_si32(last);
  std::memcpy(out + 19, &fourth, 4);  // digits 16-19 at 19
  out[8] = out[13] = out[18] = out[23] = '-';
}
#else
void RequestUUID::FormatTo(char* out) const { FormatPortableTo(out); }
#endif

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
