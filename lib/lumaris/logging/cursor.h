// The write position in a record's buffer, and the short copies the encoders make through it.
// Inline: every field of every record passes here.
#pragma once

#include <cstddef>
#include <string_view>

#include <lumaris/logging/buffer.h>
#include <lumaris/strings/short-copy.h>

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

// Keys and most texts are short: copied without a call (strings::CopyShort).
[[gnu::always_inline]] inline char* put(char* at, std::string_view text) {
  return strings::CopyShort(at, text);
}

}  // namespace logging::detail
