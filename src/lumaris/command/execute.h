// Dispatch of the named command.
#pragma once

#include <lumaris/command/command.h>

namespace command {

// Runs the command that opts names.
void execute(const options& opts);

}  // namespace command
