// The service run: logger, router, configuration, listener.
#pragma once

#include <lumaris/http/router.h>

namespace server {

// Sets up the logger, builds the router, reads the configuration, then listens and serves until
// the listener fails; logs the failure and "server quit", and returns.
void Serve();
// The service router: the seven stages in their order and the mount at "/profiler".
http::Router initRouting();

}  // namespace server
