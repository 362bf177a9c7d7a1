// The symbol look-up of the running program for the pprof symbol route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace prof {

// Parses one address as the look-up accepts it ("0x" hex, "0o" or a bare leading "0" octal,
// "0b" binary, else decimal); nullopt when it does not parse.
std::optional<std::uint64_t> ParseAddress(std::string_view text);
// The name of the function of the running program that holds address, if any.
std::optional<std::string> FunctionName(std::uint64_t address);

}  // namespace prof
