// Copies of short texts without a call: keys, field names and values are mostly a few bytes,
// where a memcpy of a size known only at run time costs more than the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace strings {

namespace detail {

// The first and the last sizeof(Word) bytes of a text of n >= sizeof(Word) bytes: together
// they are the whole text.
template <class Word>
[[gnu::always_inline]] inline void copyEnds(char* at, const char* p, std::size_t n) {
  Word head;
  Word tail;
  std::memcpy(&head, p, sizeof head);
  std::memcpy(&tail, p + n - sizeof tail, sizeof tail);
  std::memcpy(at, &head, sizeof head);
  std::memcpy(at + n - sizeof tail, &tail, sizeof tail);
}

}  // namespace detail

// Copies text to at and returns its end: up to 16 bytes by loads and stores that may overlap,
// longer texts by memcpy. Reads and writes stay within the text and its copy.
[[gnu::always_inline]] inline char* CopyShort(char* at, std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n > 16) {
    std::memcpy(at, p, n);
  } else if (n >= 8) {
    detail::copyEnds<std::uint64_t>(at, p, n);
  } else if (n >= 4) {
    detail::copyEnds<std::uint32_t>(at, p, n);
  } else if (n > 0) {
    at[0] = p[0];
    at[n / 2] = p[n / 2];
    at[n - 1] = p[n - 1];
  }
  return at + n;
}

}  // namespace strings
