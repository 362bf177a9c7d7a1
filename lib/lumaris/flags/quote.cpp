/*
 * Decodes a double-quoted string with backslash escapes into the bytes it stands for. Unquote
 * strips the outer quotes and makes one pass over the body, with the helpers reading escapes and
 * checking their range. The first malformed part makes the whole result nullopt, so no partly
 * decoded text gets out.
 */
#include <lumaris/flags/quote.h>

#include <lumaris/strings/hex.h>
#include <lumaris/strings/utf8.h>

namespace flags {
namespace {

// Reads count hexadecimal digits at text[at]; nullopt when they are not all there.
std::optional<unsigned long> readHex(std::string_view text, std::size_t at, std::size_t count) {
  // Needs at <= text.size(), or the unsigned subtraction would wrap.
  if (text.size() - at < count) return std::nullopt;
  unsigned long v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int d = strings::HexDigitValue(text[at + i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned long>(d);
  }
  return v;
}

// Surrogates, 0xd800 to 0xdfff, are not characters and have no UTF-8 form.
bool isScalarValue(unsigned long cp) { return cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff); }

char simpleEscape(char c) {
  switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '\\': return '\\';
    case '"': return '"';
    // 0 means no simple escape; no escape above yields it.
    default: return 0;
  }
}

}  // namespace

std::optional<std::string> Unquote(std::string_view text) {
  // The length test keeps a lone quote from serving as both ends.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string_view body = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash ending the body has escaped the closing quote.
    if (++i == body.size()) return std::nullopt;
    char e = body[i++];
    if (char s = simpleEscape(e)) {
      out += s;
    } else if (e == 'x') {
      auto v = readHex(body, i, 2);
      if (!v) return std::nullopt;
      out += static_cast<char>(*v);
      i += 2;
    } else if (e >= '0' && e <= '7') {
      // Exactly three octal digits: \101 is 64 + 0 + 1 = 65, "A".
      if (body.size() - i < 2) return std::nullopt;
      unsigned v = static_cast<unsigned>(e - '0');
      for (int k = 0; k < 2; ++k, ++i) {
        if (body[i] < '0' || body[i] > '7') return std::nullopt;
        v = v * 8 + static_cast<unsigned>(body[i] - '0');
      }
      // Three digits reach 0777, but \400 is 256 and no longer fits a byte.
      if (v > 0377) return std::nullopt;
      out += static_cast<char>(v);
    } else if (e == 'u' || e == 'U') {
      std::size_t count = e == 'u' ? 4 : 8;
      auto v = readHex(body, i, count);
      if (!v || !isScalarValue(*v)) return std::nullopt;
      strings::AppendUtf8(out, static_cast<char32_t>(*v));
      i += count;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace flags
