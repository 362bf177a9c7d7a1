// Sixteen bytes at a time, in the vector registers the target has (SSE2, NEON), by the
// compiler's vector extensions rather than one target's intrinsics.
#pragma once

#include <cstdint>
#include <cstring>

namespace strings {

// Sixteen bytes; a lane of a comparison's result is all ones where it holds.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using SignedBytes16 = signed char __attribute__((vector_size(16)));

// Whether some lane of a comparison's result holds. (The compilers differ in the lanes' type.)
template <class Lanes>
bool AnyLane(Lanes lanes) {
  static_assert(sizeof lanes == 16);
  std::uint64_t half[2];
  std::memcpy(half, &lanes, sizeof half);
  return (half[0] | half[1]) != 0;
}

}  // namespace strings
