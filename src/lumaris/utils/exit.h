// Ending the process: the error block on standard output, and the plain exit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Ends the process at once with code.
[[noreturn]] void Exit(int code);
// Writes the error block for message, whose "%s" marks take args in order and whose "%%" is one
// percent sign; a message given without args is printed unchanged.
void PrintError(std::string_view message, const std::vector<std::string>& args = {});
// PrintError, then Exit(1).
[[noreturn]] void PrintErrorAndExit(std::string_view message,
                                    const std::vector<std::string>& args = {});

// The bytes PrintError writes: "ERROR:", a newline, one space and the formatted message, wrapped
// in the colour "97;41" when colored (otherwise with every colour sequence removed), and a
// newline. A "%s" left without an argument stays as it is; other "%" forms are kept unchanged.
std::string ErrorBlock(std::string_view message, const std::vector<std::string>& args,
                       bool colored);

}  // namespace utils
