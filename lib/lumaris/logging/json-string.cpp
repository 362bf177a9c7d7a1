// The escapes of JSON strings, and the strings too long to be written in one piece.
#include <lumaris/logging/json-string.h>

#include <algorithm>

#include <lumaris/logging/encode.h>
#include <lumaris/strings/hex.h>
#include <lumaris/strings/utf8.h>

namespace logging {
namespace detail {

char* escape(char* at, std::string_view text, std::size_t& i, std::size_t to) {
  const char* const base = text.data();
  const char* p = base + i;
  const char* const stop = base + to;
  while (p < stop) {
    const char* run = p;
    // Whole words are only skimmed here. After a break, the byte loop below finds which of the
    // eight bytes stopped it, and the run goes out in one copy.
    for (std::uint64_t word; stop - p >= 8; p += 8) {
      std::memcpy(&word, p, 8);
      if (!plainWord(word)) break;
    }
    while (p < stop && kPlain[static_cast<unsigned char>(*p)]) ++p;
    std::memcpy(at, run, static_cast<std::size_t>(p - run));
    at += p - run;
    if (p == stop) break;
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      *at++ = '\\';
      switch (c) {
        case '"': *at++ = '"'; break;
        case '\\': *at++ = '\\'; break;
        case '\n': *at++ = 'n'; break;
        case '\r': *at++ = 'r'; break;
        case '\t': *at++ = 't'; break;
        default:
          *at++ = 'u';
          *at++ = '0';
          *at++ = '0';
          *at++ = strings::kLowerHexDigits[c >> 4];
          *at++ = strings::kLowerHexDigits[c & 0xF];
      }
      ++p;
      continue;
    }
    // The check gets the whole text, not just the part before `to`, so a sequence cut by the end
    // of a piece is still seen whole.
    std::size_t length = strings::Utf8Length(text, static_cast<std::size_t>(p - base));
    if (length == 0) {
      // Only the one bad byte is skipped, and the next is judged afresh. Six bytes for one is the
      // most any byte grows.
      std::memcpy(at, "\\ufffd", 6);
      at += 6;
      ++p;
    } else {
      std::memcpy(at, p, length);
      at += length;
      p += length;
    }
  }
  i = static_cast<std::size_t>(p - base);
  return at;
}

Cursor longString(Buffer& out, Cursor c, std::string_view text) {
  room(out, c, 1);
  *c.at++ = '"';
  std::size_t i = 0;
  // escape moves i, sometimes past `to`: a three-byte sequence starting at 4095 leaves it at 4098,
  // where the next piece begins.
  while (i < text.size()) {
    std::size_t to = std::min(text.size(), i + kPiece);
    room(out, c, 6 * (to - i) + 4);
    c.at = escape(c.at, text, i, to);
  }
  room(out, c, 1);
  *c.at++ = '"';
  return c;
}

}  // namespace detail

void AppendJSONString(Buffer& out, std::string_view text) {
  detail::Cursor c = detail::begin(out);
  detail::string(out, c, text, 0);
  out.Commit(c.at);
}

}  // namespace logging
