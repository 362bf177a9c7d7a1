// One real connection over loopback TCP, driven the way the fuzzer chooses: the bytes it sends,
// cut into the pieces it picks, and how the client ends (the end of its stream, a reset, or
// nothing until it has read every answer). Checks what the request parser's target cannot: that
// every request the handler took was answered before the connection ended, and that the
// connection's task ends once the client has gone.
//
// Input: one byte for the ending (its value modulo 3), then pieces, each one byte of length and
// that many bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <lumaris/http/connection.h>
#include <lumaris/task/registry.h>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

enum class Ending { kEndOfStream, kReset, kNothing };

// Requests that reached the handler whole, their body included: each must be answered. A request
// whose body has not all come is not whole, and the server may wait for the rest before it answers.
// Answers never hold the text of a status line.
int whole = 0;

// Paths beginning with "/r" read the body; others leave it to the server.
asio::awaitable<void> handle(http::ResponseWriter& w, http::Request& r) {
  bool complete = r.contentLength == 0;
  if (r.path.starts_with("/r")) {
    char buf[100];
    for (;;) {
      boost::system::error_code ec;
      co_await r.ReadBody(buf, ec);
      if (ec) {
        complete = ec == asio::error::eof;
        break;
      }
    }
  }
  if (complete) ++whole;
  co_await w.Write(r.path.ends_with("/big") ? std::string(3000, 'b') : std::string("ok"));
}

asio::awaitable<void> serve(tcp::socket socket, const http::Handler& handler) {
  co_await http::detail::ServeConnection(socket, handler, "127.0.0.1:1", 0);
}

// Final answers in what the client read: status lines other than 100 Continue.
int answersIn(std::string_view got) {
  int n = 0;
  for (std::size_t at = got.find("HTTP/1.1 "); at != std::string_view::npos;
       at = got.find("HTTP/1.1 ", at + 1)) {
    if (got.substr(at + 9, 4) != "100 ") ++n;
  }
  return n;
}

void fail(const char* what) {
  std::fprintf(stderr, "connection fuzz: %s\n", what);
  std::abort();
}

void readAvailable(tcp::socket& client, std::string& got) {
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = client.read_some(asio::buffer(buf), ec);
    if (ec) return;
    got.append(buf, n);
  }
}

// Lets the server take what has arrived and the client read what came back, until neither moves.
void settle(asio::io_context& io, tcp::socket& client, std::string& got) {
  for (int quiet = 0, round = 0; quiet < 3 && round < 10000; ++round) {
    std::size_t ran = io.poll();
    std::size_t before = got.size();
    readAvailable(client, got);
    quiet = ran == 0 && got.size() == before ? quiet + 1 : 0;
  }
}

// The loopback listener of the whole run: one per input would soon find no free port to bind,
// with the ports of the connections before it still waiting out their close.
int listener() {
  static const int fd = [] {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.release();
  }();
  return fd;
}

// Connects client to the listener and returns the server's end. Asynchronous, since libFuzzer's
// timeout alarm interrupts blocking calls and asio resumes what a signal cut short. Any failure
// ends the run: a descriptor the code under test leaked shows here.
tcp::socket connectPair(asio::io_context& io, tcp::socket& client) {
  tcp::acceptor acceptor(io, tcp::v4(), ::dup(listener()));
  tcp::socket server(io);
  boost::system::error_code connected, accepted;
  client.async_connect(acceptor.local_endpoint(),
                       [&](boost::system::error_code ec) { connected = ec; });
  acceptor.async_accept(server, [&](boost::system::error_code ec) { accepted = ec; });
  io.run();
  io.restart();
  if (connected) throw boost::system::system_error(connected, "connect");
  if (accepted) throw boost::system::system_error(accepted, "accept");
  // As the server sets its accepted connections: otherwise the second of two pipelined answers
  // waits for the client's delayed acknowledgement of the first. The client's pieces likewise go
  // out each as written.
  server.set_option(tcp::no_delay(true));
  client.set_option(tcp::no_delay(true));
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const http::Handler handler = handle;
  const auto ending = static_cast<Ending>(data[0] % 3);
  asio::io_context io(1);
  tcp::socket client(io);
  tcp::socket server = connectPair(io, client);
  client.non_blocking(true);
  whole = 0;
  asio::co_spawn(io, serve(std::move(server), handler), asio::detached);

  // The server waits for the first bytes; each piece arrives alone, but the end comes right behind
  // the last one, as from a client that half-closes or resets with its last write.
  std::string got;
  settle(io, client, got);
  for (std::size_t at = 1; at < size;) {
    std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    std::string_view piece(reinterpret_cast<const char*>(data) + at + 1, length);
    at += 1 + length;
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = client.write_some(asio::buffer(piece), ec);
      if (ec == asio::error::would_block) ec = {};
      piece.remove_prefix(n);
      if (ec || (piece.empty() && at >= size)) break;
      settle(io, client, got);
      if (piece.empty()) break;
    }
    if (ec) break;  // the server ended the connection
  }

  boost::system::error_code ec;
  if (ending == Ending::kReset) {
    client.set_option(asio::socket_base::linger(true, 0), ec);
    client.close(ec);
  } else {
    if (ending == Ending::kEndOfStream) client.shutdown(tcp::socket::shutdown_send, ec);
    settle(io, client, got);
    if (answersIn(got) < whole) fail("a whole request was not answered");
    client.close(ec);
  }
  io.run_for(std::chrono::seconds(3));
  if (task::Count() != 0) fail("the connection's task outlived its client");
  return 0;
}
