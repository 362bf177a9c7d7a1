// The "serve" command.
#pragma once

#include <lumaris/server/serve.h>

namespace command {

// Runs the service with extension; when its listener has failed, ends the process with status 1.
[[noreturn]] void serve(const server::Extension& extension);

}  // namespace command
