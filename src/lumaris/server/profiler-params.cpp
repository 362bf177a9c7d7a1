/*
 * Takes values out of a raw query and turns them into numbers and bounded waits. The steps are
 * separate: text is found by key, then parsed as an integer or a real number, and seconds become a
 * duration. Absent or malformed input gives an empty text or nullopt.
 */
#include <lumaris/server/profiler-params.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include <lumaris/http/url.h>

namespace server {

namespace {

// from_chars takes "-" but not "+": drop one leading "+", refusing a second sign after it.
bool dropPlus(std::string_view& text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this test "+-5" would reach from_chars as "-5" and parse. A lone "+" leaves an empty
    // text, refused below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
  }
  return !text.empty();
}

}  // namespace

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string name;
    if (!http::DecodeQueryComponent(pair.substr(0, eq), name) || name != key) continue;
    std::string value;
    // A pair without "=" matches with an empty value: in "debug&debug=1" the key "debug" gives the
    // empty text, not "1".
    if (eq != std::string_view::npos && !http::DecodeQueryComponent(pair.substr(eq + 1), value))
      continue;
    return value;
  }
  return std::string();
}

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  if (!dropPlus(text)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars stops at the first character it cannot use, so "30s" converts 30 but leaves end
  // short of the text's end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseDecimalNumber(std::string_view text) {
  if (!dropPlus(text)) return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(value))
    return std::nullopt;
  return value;
}

std::chrono::nanoseconds waitDuration(double seconds) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 36525);
  // The negated test also catches NaN, for which every comparison is false.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  const double nanos = seconds * 1e9;
  // Compared before the cast, since converting a double outside the int64 range is undefined;
  // infinity ends here too. The bound is about 3.16e18 ns, below the int64 limit of about 9.22e18.
  // 1.5 seconds passes on as 1500000000.
  if (nanos >= static_cast<double>(kLongest.count())) return kLongest;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace server
