// The "serve" command.
#pragma once

namespace command {

// Runs the service; returns when its listener has failed.
void serve();

}  // namespace command
