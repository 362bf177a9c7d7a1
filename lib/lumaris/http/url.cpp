#include <lumaris/http/url.h>

#include <algorithm>

#include <lumaris/http/request.h>
#include <lumaris/strings/hex.h>

namespace http {

namespace {

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

// Inlined into both callers, so that the path decoding of every request does not test for "+".
// The bytes between escapes are copied a run at a time.
[[gnu::always_inline]] inline bool percentDecode(std::string_view raw, std::string& out,
                                                 bool plusIsBlank) {
  out.clear();
  out.reserve(raw.size());
  std::size_t i = 0;
  for (;;) {
    const std::size_t escape = std::min(raw.find('%', i), raw.size());
    out.append(raw.data() + i, escape - i);
    if (plusIsBlank)
      std::replace(out.end() - static_cast<std::ptrdiff_t>(escape - i), out.end(), '+', ' ');
    if (escape == raw.size()) return true;
    if (escape + 2 >= raw.size()) return false;
    int hi = strings::HexDigitValue(raw[escape + 1]);
    int lo = strings::HexDigitValue(raw[escape + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = escape + 3;
  }
}

}  // namespace

bool DecodePath(std::string_view raw, std::string& out) { return percentDecode(raw, out, false); }

bool DecodeQueryComponent(std::string_view raw, std::string& out) {
  return percentDecode(raw, out, true);
}

bool EscapesTo(std::string_view path, std::string_view raw) {
  using strings::kUpperHexDigits;
  std::size_t j = 0;
  for (unsigned char c : path) {
    if (keptInPath(c)) {
      if (j >= raw.size() || raw[j] != static_cast<char>(c)) return false;
      ++j;
    } else {
      if (j + 3 > raw.size() || raw[j] != '%' || raw[j + 1] != kUpperHexDigits[c >> 4] ||
          raw[j + 2] != kUpperHexDigits[c & 15])
        return false;
      j += 3;
    }
  }
  return j == raw.size();
}

std::string_view RoutingPath(const Request& r) {
  if (!r.routePath.empty()) return r.routePath;
  std::string_view p = r.path;
  if (!r.rawPath.empty() && r.rawPath != r.path && !EscapesTo(r.path, r.rawPath)) p = r.rawPath;
  if (p.empty()) return "/";
  return p;
}

}  // namespace http
