// The hello service's own stage: a Server-Timing header with the time the request took inside
// the service up to its response head, which browsers' developer tools show.
#pragma once

#include <lumaris/http/handler.h>

namespace hello {

// Sets "Server-Timing: app;dur=<milliseconds>" on every response that reaches routing.
http::Handler serverTimingMiddleware(http::Handler next);

}  // namespace hello
