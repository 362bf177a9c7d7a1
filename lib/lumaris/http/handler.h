// Handlers and stages: every request is served by one handler; a stage wraps the next one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include <lumaris/http/request.h>
#include <lumaris/http/response-writer.h>

namespace http {

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler next)>;

}  // namespace http
