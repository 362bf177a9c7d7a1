// The write position in a record's buffer, and the short copies the encoders make through it.
// Inline: every field of every record passes here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <lumaris/logging/buffer.h>

namespace logging::detail {

// The write position and the end of the room in the record's buffer. Kept in locals, so that
// the bytes stored through the one cannot change the other (as they could a buffer's members);
// only growth goes through the buffer, out of line.
struct Cursor {
  char* at;
  char* limit;
};

inline Cursor begin(Buffer& out) {
  char* at = out.Reserve(0);
  return {at, out.Limit()};
}

[[gnu::noinline]] inline Cursor grow(Buffer& out, Cursor c, std::size_t n) {
  out.Commit(c.at);
  char* at = out.Reserve(n);
  return {at, out.Limit()};
}

// Room for n more bytes at the cursor.
[[gnu::always_inline]] inline void room(Buffer& out, Cursor& c, std::size_t n) {
  if (static_cast<std::size_t>(c.limit - c.at) < n) [[unlikely]]
    c = grow(out, c, n);
}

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

// Keys and most texts are short: up to 16 bytes they are copied by loads and stores that may
// overlap, which takes no call; longer ones by memcpy. Reads and writes stay within the text.
[[gnu::always_inline]] inline char* put(char* at, std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n > 16) {
    std::memcpy(at, p, n);
  } else if (n >= 8) {
    copyEnds<std::uint64_t>(at, p, n);
  } else if (n >= 4) {
    copyEnds<std::uint32_t>(at, p, n);
  } else if (n > 0) {
    at[0] = p[0];
    at[n / 2] = p[n / 2];
    at[n - 1] = p[n - 1];
  }
  return at + n;
}

}  // namespace logging::detail
