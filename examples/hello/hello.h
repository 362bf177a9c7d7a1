// What the hello service adds to the daemon.
#pragma once

#include <lumaris/server/serve.h>

namespace hello {

// The stage "serverTimingMiddleware" and the route GET /hello.
server::Extension Service();

}  // namespace hello
