// The texts this program's command line shows, as the users see them: both help texts and the
// command failures. Shared by the parser's tests and the end-to-end tests of the binary.
#pragma once

#include <string>

namespace flagstest {

inline constexpr char kTopHelp[] =
    "Usage:\n"
    "  lumaris [OPTIONS] <serve | version>\n"
    "\n"
    "Application Options:\n"
    "  -l, --config= Path to the configuration file\n"
    "\n"
    "Help Options:\n"
    "  -h, --help    Show this help message\n"
    "\n"
    "Available commands:\n"
    "  serve\n"
    "  version\n"
    "\n";

inline std::string commandHelp(const std::string& command) {
  return "Usage:\n"
         "  lumaris [OPTIONS] " +
         command +
         "\n"
         "\n"
         "Application Options:\n"
         "  -l, --config=   Path to the configuration file\n"
         "\n"
         "Help Options:\n"
         "  -h, --help      Show this help message\n"
         "\n";
}

inline const std::string kSpecify = "Please specify one command of: serve or version\n";
inline std::string unknown(const std::string& word) {
  return "Unknown command `" + word + "'. Please specify one command of: serve or version\n";
}
inline std::string didYouMean(const std::string& word, const std::string& name) {
  return "Unknown command `" + word + "', did you mean `" + name + "'?\n";
}
// The two help texts around option lines of a given layout (the wrapping tests vary it).
inline std::string topHelp(const std::string& configLines, const std::string& helpLines) {
  return "Usage:\n  lumaris [OPTIONS] <serve | version>\n\nApplication Options:\n" + configLines +
         "\nHelp Options:\n" + helpLines + "\nAvailable commands:\n  serve\n  version\n\n";
}
inline std::string serveHelp(const std::string& configLines, const std::string& helpLines) {
  return "Usage:\n  lumaris [OPTIONS] serve\n\nApplication Options:\n" + configLines +
         "\nHelp Options:\n" + helpLines + "\n";
}

inline const std::string kExpected = "expected argument for flag `-l, --config'";

}  // namespace flagstest
