/*
 * Answers two HTTP requests about the running process: its command line as plain text, and a JSON
 * object that adds the memory statistics. Both handlers take the arguments from processArguments,
 * which reads them from /proc once and keeps them. For the JSON form, jsonString escapes each
 * argument and uses utf8Length to replace bytes that are not UTF-8, since arguments may hold any
 * bytes.
 */
#include "src/server/profiler-vars.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lib/prof/memory.h"

namespace server {

namespace {

// A failed open gives an empty list, and a read error keeps what was read up to then.
std::vector<std::string> readArguments() {
  std::string raw;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  // Each argument ends with a zero byte; a last one without (rewritten in place) still counts.
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // An empty argument is kept: "a", zero, zero, "b", zero gives "a", "" and "b". The final zero
  // adds nothing, as start then equals the size.
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    arguments.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return arguments;
}

// The length of the UTF-8 sequence at text[i], or 0 when none starts there.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t n;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  // 0xc0 and 0xc1 could only begin overlong two-byte forms, so leaving them out here spares the n
  // == 2 case a check below.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 80 a8 goes from 0x2 to 0x80 to 0x2028.
    cp = (cp << 6) | (b & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

}  // namespace

// The list is read on the first call and stays the same afterwards, so the returned reference is
// valid across a handler's suspension.
const std::vector<std::string>& processArguments() {
  static const std::vector<std::string> arguments = readArguments();
  return arguments;
}

std::string jsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      const std::size_t n = utf8Length(text, i);
      if (n == 0) {
        // Only one byte is passed over, so a valid sequence right after a bad byte is still found;
        // a cut-off e2 80 gives two replacement characters.
        out += "\\ufffd";
        ++i;
      } else {
        const std::string_view seq = text.substr(i, n);
        // U+2028 and U+2029 end lines in some script parsers.
        if (seq == "\xe2\x80\xa8" || seq == "\xe2\x80\xa9") {
          out += seq == "\xe2\x80\xa8" ? "\\u2028" : "\\u2029";
        } else {
          out.append(seq);
        }
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xf]);
        } else {
          out.push_back(c);
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

// memstats is inserted as it stands, so it must already be a complete JSON value.
std::string varsJson(const std::vector<std::string>& arguments, std::string_view memstats) {
  std::string out = "{\n\"cmdline\": [";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += jsonString(arguments[i]);
  }
  out += "],\n\"memstats\": ";
  out += memstats;
  out += "\n}\n";
  return out;
}

boost::asio::awaitable<void> serveCmdline(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  const std::vector<std::string>& arguments = processArguments();
  std::string body;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // The zero byte separates arguments, so none follows the last one.
    if (i > 0) body.push_back('\0');
    body += arguments[i];
  }
  co_await w.Write(body);
}

boost::asio::awaitable<void> serveVars(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "application/json");
  co_await w.Write(varsJson(processArguments(), prof::MemStatsJson()));
}

}  // namespace server
