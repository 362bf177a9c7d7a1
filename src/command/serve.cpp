/*
 * Passes the command straight on to the server and returns when that returns.
 */
#include "src/command/serve.h"

#include "src/server/serve.h"

namespace command {

void serve() { server::Serve(); }

}  // namespace command
