// Texts that live from one request to the next keep their storage, so that they stop
// allocating; beyond kKeptCapacity they give it back, so that one large request does not stay
// with the connection after it.
#pragma once

#include <cstddef>
#include <string>

namespace strings {

inline constexpr std::size_t kKeptCapacity = 4096;

// Empties s for reuse, keeping its storage only up to kKeptCapacity.
inline void ClearForReuse(std::string& s) {
  if (s.capacity() > kKeptCapacity) std::string().swap(s);
  else s.clear();
}

}  // namespace strings
