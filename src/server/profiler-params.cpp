/*
 * Turns raw query text into checked values and a wait time. queryValue finds and decodes one
 * parameter, the two parsers accept a number only when the whole text is one, and waitDuration
 * converts seconds to a bounded count of nanoseconds. Parse failures come back as nullopt, not as
 * exceptions.
 */
#include "src/server/profiler-params.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "lib/strings/hex.h"

namespace server {

namespace {

// Form decoding: "+" is a blank, "%XX" a byte; nullopt for a "%" without two hex digits.
std::optional<std::string> formUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: "a%4" has i = 1 and size 3, so it is refused, while
      // "%41" gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = strings::HexDigitValue(text[i + 1]);
      const int lo = strings::HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// from_chars takes "-" but not "+": drop one leading "+", refusing a second sign after it.
bool dropPlus(std::string_view& text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
  }
  return !text.empty();
}

}  // namespace

// Returns the first pair whose decoded name equals key. A pair that does not decode is skipped, so
// a later one can still match. A missing key, "key" and "key=" all give an empty string.
std::string queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> name = formUnescape(pair.substr(0, eq));
    if (!name) continue;
    std::optional<std::string> value =
        eq == std::string_view::npos ? std::string() : formUnescape(pair.substr(eq + 1));
    if (!value) continue;
    if (*name == key) return std::move(*value);
  }
  return std::string();
}

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  if (!dropPlus(text)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseDecimalNumber(std::string_view text) {
  if (!dropPlus(text)) return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The general format also reads "inf" and "nan"; only NaN is refused here, and waitDuration caps
  // infinity.
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(value)) return std::nullopt;
  return value;
}

std::chrono::nanoseconds waitDuration(double seconds) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 36525);
  // Written as a negation so that NaN, for which every comparison is false, also gives zero.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  const double nanos = seconds * 1e9;
  // Compared as doubles before the cast, because converting a double beyond the int64_t range is
  // undefined. The cap, 36525 days or about 3.16e18 ns, fits in that range.
  if (nanos >= static_cast<double>(kLongest.count())) return kLongest;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace server
