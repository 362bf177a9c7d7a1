#include <lumaris/server/header.h>

#include <string_view>
#include <utility>

#include <lumaris/server/request-id.h>

namespace server {

http::Handler RequestIDMiddleware(http::Handler next) {
  // Nothing is left to do once the next stage returns: its awaitable is handed back as it is.
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const RequestUUID id = NewRequestUUID();
    char text[RequestUUID::kTextSize];
    id.FormatTo(text);
    w.Header().Set(kRequestIDKey, std::string_view(text, sizeof text));
    r.context.Set(kRequestIDKey, id);
    return next(w, r);
  };
}

}  // namespace server
