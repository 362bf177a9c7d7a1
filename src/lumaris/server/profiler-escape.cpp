// The escapes of texts for header values and for HTML.
#include <lumaris/server/profiler-escape.h>

#include <lumaris/strings/hex.h>

namespace server {

std::string escapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned because a plain char may be negative from 0x80 up, and the shift would then index
    // before the digit table. Byte 0xC3 becomes "%C3"; '%' itself passes unchanged, so escapes
    // already present are not doubled.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f) {
      out.push_back('%');
      out.push_back(strings::kUpperHexDigits[b >> 4]);
      out.push_back(strings::kUpperHexDigits[b & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // One pass over the input, so the '&' of a reference just written is not escaped again.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace server
