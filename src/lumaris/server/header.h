// The identity stage: every request that enters the chain gets a fresh identifier, sent back in
// the response header "X-Quendo-Request-Id" and carried in the request context under that key.
#pragma once

#include <lumaris/http/handler.h>

namespace server {

// Sets the response header (replacing any value) and the context entry (a RequestUUID) before
// the next stage runs. A client's own header of that name is neither read nor echoed. A failing
// random source ends the request by std::system_error.
extern const http::Stage RequestIDMiddleware;

}  // namespace server
