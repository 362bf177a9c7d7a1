/*
 * Formats an error message, writes it to standard output and can end the process.
 * PrintErrorAndExit chains PrintError and Exit; PrintError gets its bytes from ErrorBlock, which
 * fills in the arguments before it treats colour.
 */
#include <lumaris/utils/exit.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <lumaris/io/fd.h>
#include <lumaris/term/color.h>
#include <lumaris/term/detect.h>

namespace utils {
namespace {

constexpr std::string_view kErrorColor = "97;41";

std::string format(std::string_view message, const std::vector<std::string>& args) {
  if (args.empty()) return std::string(message);
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // A '%' as the last character is copied as it is, which also keeps the look at message[i + 1]
    // in range.
    if (message[i] != '%' || i + 1 == message.size()) {
      out += message[i];
    } else if (message[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (message[i + 1] == 's' && next < args.size()) {
      out += args[next++];
      ++i;
    } else {
      // Only the '%' goes out here; the next round copies the character after it, so "%d" comes
      // out whole.
      out += '%';
    }
  }
  return out;
}

}  // namespace

std::string ErrorBlock(std::string_view message, const std::vector<std::string>& args,
                       bool colored) {
  std::string block = "ERROR:\n " + format(message, args);
  block = colored ? term::Colorize(kErrorColor, block) : term::StripColor(block);
  return block + "\n";
}

void Exit(int code) {
  // Whatever others left in stdio buffers belongs before the end; nothing else runs.
  std::fflush(nullptr);
  // _Exit runs no atexit handlers and no static destructors.
  std::_Exit(code);
}

void PrintError(std::string_view message, const std::vector<std::string>& args) {
  // The block goes straight to the descriptor, so text still buffered in stdout has to leave first
  // to keep its place.
  std::fflush(stdout);
  // Failures are not reported: the block is the last thing the process says.
  io::WriteAll(STDOUT_FILENO, ErrorBlock(message, args, term::ProcessColor().Colored()));
}

void PrintErrorAndExit(std::string_view message, const std::vector<std::string>& args) {
  PrintError(message, args);
  Exit(1);
}

}  // namespace utils
