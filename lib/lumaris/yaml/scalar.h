// Scalar rules of the decoder: tag resolution of plain scalars, Base64 of "!!binary", and the
// quoted and shortened forms of values in fault messages. Internal to the yaml library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yaml {

// "tag:yaml.org,2002:x" as "!!x"; any other tag unchanged.
std::string ShortTag(std::string_view tag);

// The tag of an untagged plain scalar: "!!null", "!!bool", "!!int", "!!float", "!!timestamp"
// or "!!str".
std::string ResolvePlain(std::string_view value);

// Whether value reads as a date or date-time of the timestamp form.
bool IsTimestamp(std::string_view value);

// Standard Base64 with padding; line breaks are skipped. Empty optional on malformed input.
std::optional<std::string> DecodeBase64(std::string_view text);

// value as a double-quoted text with escapes for quotes, backslashes and unprintable characters.
// Not a JSON string (lib/strings): the fault messages have their own escapes (\x for a byte that
// is not UTF-8, \a, \v, \U) and keep printable characters as they are.
std::string QuoteText(std::string_view value);

// value as shown in a type fault: longer than 10 characters, its first 7 and "...".
std::string ShortenValue(std::string_view value);

}  // namespace yaml
