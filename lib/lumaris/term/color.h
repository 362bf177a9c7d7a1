// Console colour codes: wrapping a text in a select-graphic-rendition sequence and removing
// such sequences again when the console gets no colour.
#pragma once

#include <string>
#include <string_view>

namespace term {

// ESC "[" code "m", then text, then the reset ESC "[0m".
std::string Colorize(std::string_view code, std::string_view text);
// text without its colour sequences: ESC "[", one or more of digits, ";" and "?", then "m".
// Anything else (a lone ESC, an unterminated or other sequence) is kept as it is.
std::string StripColor(std::string_view text);

}  // namespace term
