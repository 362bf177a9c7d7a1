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
[[noreturn]] void PrintErrorAndExit(std::string_view message, const std::vector<std::string>& args = {});

}  // namespace utils
