// Texts and lists that live from one request to the next keep their storage, so that they stop
// allocating; beyond kKeptCapacity they give it back, so that one large request does not stay
// with the connection after it.
#pragma once

#include <cstddef>

namespace strings {

inline constexpr std::size_t kKeptCapacity = 4096;

// Empties a text or a list for reuse, keeping its storage only up to kKeptCapacity bytes.
template <class Container>
void ClearForReuse(Container& c) {
  if (c.capacity() * sizeof(typename Container::value_type) > kKeptCapacity) Container().swap(c);
  else c.clear();
}

}  // namespace strings
