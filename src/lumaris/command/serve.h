// The "serve" command.
#pragma once

namespace command {

// Runs the service; when its listener has failed, ends the process with status 1.
[[noreturn]] void serve();

}  // namespace command
