// Dispatch of the named command.
#pragma once

#include <lumaris/command/command.h>

namespace command {

// Runs the command that opts names; "serve" with extension.
void execute(const options& opts, const server::Extension& extension);

}  // namespace command
