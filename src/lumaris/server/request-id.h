// The request identifier: a random version-4 UUID per request.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace server {

// The header and request-context key that carry the identifier.
inline constexpr char kRequestIDKey[] = "X-Quendo-Request-Id";

struct RequestUUID {
  std::array<std::uint8_t, 16> bytes{};
  // The canonical 36-character lower-case text form written to out[0..35], without a
  // terminator; no allocation.
  void FormatTo(char* out) const;
  static constexpr std::size_t kTextSize = 36;
};

// 16 bytes from the system's secure random source with the version and variant bits set.
// Throws std::system_error when the random source fails.
RequestUUID NewRequestUUID();

// The random source, utils::SecureRandom unless replaced (the contract of getrandom(2)); the seam
// lets tests show how interrupted, short and failing reads are handled. nullptr puts the system
// source back. Returns the source it replaced.
using RandomSource = ssize_t (*)(void* buffer, std::size_t size, unsigned int flags);
RandomSource SetRandomSource(RandomSource source);

}  // namespace server
