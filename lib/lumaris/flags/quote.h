// Quoted literal values on the command line: a value that begins with a double quote is a
// literal with backslash escapes, decoded before it is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace flags {

// Decodes text, which must begin and end with a double quote, and holds between them no bare
// double quote and no newline. Escapes: \a \b \f \n \r \t \v \\ \", \xHH (a byte), \OOO (three
// octal digits, a byte up to 0377), \uHHHH and \UHHHHHHHH (a Unicode scalar value, written as
// UTF-8). Any other form gives nullopt.
std::optional<std::string> Unquote(std::string_view text);

}  // namespace flags
