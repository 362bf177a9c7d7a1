/*
 * Builds quoted JSON literals in one left-to-right pass: the UTF-8 helper measures what starts at
 * each position, then malformed bytes are replaced, longer sequences copied whole and single bytes
 * escaped where needed.
 */
#include <lumaris/strings/json.h>

#include <lumaris/strings/hex.h>
#include <lumaris/strings/utf8.h>

namespace strings {

namespace {

void appendUnicodeEscape(std::string& out, char32_t c) {
  out += "\\u";
  AppendHexDigits(out, static_cast<std::uint32_t>(c), 4);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text, JSONEscape escape) {
  const bool htmlSafe = escape == JSONEscape::kHTMLSafe;
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Length(text, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (length > 1) {
      const char32_t c = DecodeUtf8(text, i, length);
      if (htmlSafe && (c == 0x2028 || c == 0x2029)) {
        appendUnicodeEscape(out, c);
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    const char c = text[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 ||
            (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
          appendUnicodeEscape(out, static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string JSONString(std::string_view text, JSONEscape escape) {
  std::string out;
  // Room for the quotes; escapes may still make it grow.
  out.reserve(text.size() + 2);
  AppendJSONString(out, text, escape);
  return out;
}

}  // namespace strings
