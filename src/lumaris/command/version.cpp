/*
 * Builds the line with its newline first, then writes and flushes it at once.
 */
#include <lumaris/command/version.h>

#include <cstdio>

#include <lumaris/utils/version.h>

namespace command {

void printVersion() {
  std::string line = utils::GetVersionString() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace command
