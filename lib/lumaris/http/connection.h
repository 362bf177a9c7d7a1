// One HTTP/1.x connection: serves the requests of a socket one after another until the client
// leaves or the connection must close. Built in connection.cpp and the files beside it for the
// sockets that are used: TCP in the server, a local socket pair in the request fuzz target.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string>

#include <lumaris/http/handler.h>

namespace http::detail {

// Serves socket with handler; peer names the client in diagnostics and tasks, worker the thread
// whose loop runs the connection. The socket is shut down and closed when this ends.
asio::awaitable<void> ServeConnection(asio::ip::tcp::socket& socket, const Handler& handler,
                                      std::string peer, int worker);
asio::awaitable<void> ServeConnection(asio::local::stream_protocol::socket& socket,
                                      const Handler& handler, std::string peer, int worker);

}  // namespace http::detail
