#include "src/server/header.h"

#include <utility>

#include "src/server/request-id.h"

namespace server {

http::Handler RequestIDMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    const RequestUUID id = NewRequestUUID();
    w.Header().Set(kRequestIDKey, id.String());
    r.context.Set(kRequestIDKey, id);
    co_await next(w, r);
  };
}

}  // namespace server
