// Arbitrary bytes as one connection's input: the request reading, the server's own answers, the
// routing and the response framing run in process over a local socket pair.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include <lumaris/io/fd.h>

#include <lumaris/http/connection.h>
#include <lumaris/http/diag.h>
#include <lumaris/http/router.h>
#include <lumaris/http/stages.h>

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Each route drives another part of the connection code: reading a body in small pieces, a
// response too big to buffer, and routing through a mounted router.
http::Router makeRouter() {
  http::Router router;
  router.Use("real-ip", http::RealIP());
  router.Use("heartbeat", http::Heartbeat("/ping"));
  router.Use("allow", http::AllowContentType({"application/json", "text/html"}));
  router.HandleAll("/echo", [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    // At most 13 bytes fit per read, so a 30-byte body takes at least three reads and as many
    // writes.
    char buf[13];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await r.ReadBody(buf, ec);
      // Written before the error is looked at, since a read may return bytes together with an
      // error.
      co_await w.Write(std::string_view(buf, n));
      if (ec) break;
    }
  });
  router.HandleAll("/big", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    // More than the 2048 bytes the connection buffers, so this one write forces a framing: chunked
    // for HTTP/1.1, until close for HTTP/1.0.
    co_await w.Write(std::string(3000, 'b'));
  });
  http::Router sub;
  sub.Use(http::NoCache());
  sub.HandleAll("/*", [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    co_await w.Write(r.routePath);
  });
  router.Mount("/sub", sub.AsHandler());
  static http::Router keep = std::move(sub);
  return router;
}

// The coroutine frame owns the socket, but the handler is only referenced and must outlive it.
asio::awaitable<void> serve(Socket socket, const http::Handler& handler) {
  co_await http::detail::ServeConnection(socket, handler, "127.0.0.1:1", 0);
}

// The half-close gives the server an end of input; without it, a request cut short would be waited
// on forever.
asio::awaitable<void> feed(Socket& client, std::string_view input) {
  boost::system::error_code ec;
  co_await asio::async_write(
      client, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
  client.shutdown(Socket::shutdown_send, ec);
}

// Unread answers could fill the socket's buffer and leave the server's write waiting, so they are
// read and dropped until an error or the end.
asio::awaitable<void> drain(Socket& client) {
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    co_await client.async_read_some(asio::buffer(buf),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// The server's warnings (a query with a semicolon, ...) would be millions of lines in a long run;
// a failure escaping a request still reaches standard error.
void failuresOnly(std::string_view line, http::DiagGravity gravity) {
  if (gravity == http::DiagGravity::kError) io::WriteAll(2, line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  http::SetDiagSink(failuresOnly);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept for all later ones.
  static http::Router router = makeRouter();
  static http::Handler handler = router.AsHandler();
  asio::io_context io(1);
  Socket client(io);
  Socket server(io);
  asio::local::connect_pair(client, server);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(io, serve(std::move(server), handler), asio::detached);
  asio::co_spawn(io, feed(client, input), asio::detached);
  asio::co_spawn(io, drain(client), asio::detached);
  // Returns once no work is left; until then the coroutines use the client socket and the input by
  // reference.
  io.run();
  return 0;
}
