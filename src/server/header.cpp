/*
 * Gives each request a new UUID before the wrapped handler runs, as that handler may send the
 * head: text in the response header, the RequestUUID itself in the request context.
 */
#include "src/server/header.h"

#include <string_view>
#include <utility>

#include "src/server/request-id.h"

namespace server {

http::Handler RequestIDMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    const RequestUUID id = NewRequestUUID();
    char text[RequestUUID::kTextSize];
    id.FormatTo(text);
    w.Header().Set(kRequestIDKey, std::string_view(text, sizeof text));
    r.context.Set(kRequestIDKey, id);
    co_await next(w, r);
  };
}

}  // namespace server
