// The diagnostics sub-tree mounted at "/profiler": profiles, symbols, exported variables.
#pragma once

#include <lumaris/http/handler.h>

namespace server {

// The sub-tree's router (no-cache stage and route table) as one handler; it routes on the
// request's routePath that the mount sets.
http::Handler profilerHandler();

}  // namespace server
