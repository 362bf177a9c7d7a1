#include <lumaris/server/header.h>

#include <string_view>
#include <utility>

#include <lumaris/server/request-id.h>

namespace server {

// Nothing is left to do once the next stage returns: its awaitable is handed back as it is.
const http::Stage RequestIDMiddleware([](http::ResponseWriter& w, http::Request& r,
                                         http::Next next) {
  const RequestUUID id = NewRequestUUID();
  char text[RequestUUID::kTextSize];
  id.FormatTo(text);
  w.Header().Set(kRequestIDKey, std::string_view(text, sizeof text));
  r.context.Set(kRequestIDKey, id);
  return next(w, r);
});

}  // namespace server
