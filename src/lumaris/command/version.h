// The "version" command.
#pragma once

namespace command {

// Writes the version string and a newline to standard output.
void printVersion();

}  // namespace command
