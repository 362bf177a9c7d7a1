// JSON string literals for the cold paths (the trace, the exported variables). The logger keeps
// a faster copy of the same rules for its records; a test holds the two to the same bytes.
#pragma once

#include <string>
#include <string_view>

namespace strings {

enum class JSONEscape {
  kPlain,
  // Also <, > and & as \u003c, \u003e and \u0026, and U+2028 and U+2029 escaped, so that the
  // text stays inert inside HTML and scripts.
  kHTMLSafe,
};

// Appends text between double quotes: the quote and the backslash escaped, newline, carriage
// return and tab as \n, \r and \t, other bytes below 0x20 as \u00 and two lower-case hex digits,
// well-formed UTF-8 copied, and every byte that starts no well-formed sequence as \ufffd.
void AppendJSONString(std::string& out, std::string_view text,
                      JSONEscape escape = JSONEscape::kPlain);
// The same as a text of its own.
std::string JSONString(std::string_view text, JSONEscape escape = JSONEscape::kPlain);

}  // namespace strings
