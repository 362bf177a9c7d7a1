// Parameters of the diagnostics routes: values read from a raw query the way a form is read,
// and the numbers and durations they carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// The first value of key in rawQuery ("a=1&b=x+y"), percent- and "+"-decoded; the empty text
// when the key is absent. Pairs are split at "&" only; a pair whose escapes do not decode is
// skipped, as is an empty one.
std::string queryValue(std::string_view rawQuery, std::string_view key);

// A whole text that is a decimal integer with an optional sign; nullopt otherwise or on overflow.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);
// A whole text that is a decimal number with an optional sign and fraction (or "inf");
// nullopt otherwise, and for NaN.
std::optional<double> parseDecimalNumber(std::string_view text);

// A wait of the given length, at most a century (so clock arithmetic cannot overflow).
std::chrono::nanoseconds waitDuration(double seconds);

}  // namespace server
