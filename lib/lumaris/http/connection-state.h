// One connection over its socket: its state, and the members that the files beside this one
// define (connection.cpp the request loop, connection-body.cpp the reading of bodies,
// connection-response.cpp the response's framing and writing, connection-watch.cpp the watch for
// the client leaving), each instantiated there for the two sockets that are served.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <lumaris/http/diag.h>
#include <lumaris/http/handler.h>
#include <lumaris/http/request-reader.h>
#include <lumaris/http/response-head.h>
#include <lumaris/http/router.h>
#include <lumaris/http/socket-read.h>
#include <lumaris/task/registry.h>

namespace http::detail {

using boost::system::error_code;

using TcpSocket = asio::ip::tcp::socket;
using LocalSocket = asio::local::stream_protocol::socket;

template <class Socket>
class Connection final : public Transport, public ResponseWriter {
 public:
  Connection(Socket& socket, const Handler& handler, std::string peer, int worker)
      : sock_(socket),
        socketReader_(socket),
        handler_(handler),
        chain_(handler.template target<Router::Chain>()),
        peer_(std::move(peer)),
        reader_(req_),
        in_(reader_.Input()) {
    task_.worker = worker;
    task_.peer = peer_;
    task::Register(task_);
  }
  ~Connection() override {
    releaseResponseBuffer();
    stopWatch();
    task::Unregister(task_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the client leaves or the connection must close.
  asio::awaitable<void> Run();

  // Transport: the body in connection-body.cpp, the client in connection-watch.cpp.
  asio::awaitable<std::size_t> ReadBody(std::span<char> buffer, error_code& ec) override;
  bool ClientGone() const override;
  asio::awaitable<bool> WaitFor(std::chrono::nanoseconds duration) override;

  // ResponseWriter (connection-response.cpp).
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  asio::awaitable<error_code> Write(std::string_view bytes) override;

 private:
  enum class Outcome { kNext, kClose, kCloseLingering };

  // The request loop (connection.cpp).
  asio::awaitable<Outcome> serveOne();
  // Completes with the bytes it took into the input; the read's error in ec, which must live
  // until then.
  asio::awaitable<std::size_t> readMore(ReadMode mode, error_code& ec);
  asio::awaitable<void> lingerClose();

  // The body (connection-body.cpp).
  asio::awaitable<void> finishBody();

  // The response (connection-response.cpp).
  enum class Ending { kWhole, kBroken, kPending };
  // Ends the response as far as the socket takes it at once, which most answers need: so no
  // frame of a coroutine's. kPending leaves in rest what writeRest must still send; kBroken
  // means the connection must close.
  Ending finishResponse(std::array<asio::const_buffer, 5>& rest);
  std::array<asio::const_buffer, 5> headWrite(std::string_view more, char* line, bool& cut);
  asio::awaitable<error_code> sendBody(std::string_view bytes);
  // Writes what the socket takes at once, the buffers moved past it; false when some is left
  // for writeRest. A failure is kept in writeError_, the connection marked gone.
  template <std::size_t N>
  bool writeNow(std::array<asio::const_buffer, N>& bufs);
  // Waits until the socket has taken the rest.
  template <std::size_t N>
  asio::awaitable<void> writeRest(std::array<asio::const_buffer, N> bufs);
  // Writes every buffer: writeNow, then writeRest when needed.
  template <std::size_t N>
  asio::awaitable<error_code> writeAll(std::array<asio::const_buffer, N> bufs);

  // The watch for the client leaving while the handler runs (connection-watch.cpp).
  struct Watch {
    Connection* conn;
  };
  bool takeQueued();
  void startWatch();
  void stopWatch();

  // On each request's path from more than one of the files: kept inline.
  void releaseResponseBuffer() {
    if (out_ != nullptr) BlockPool::Free(out_);
    out_ = nullptr;
  }

  // The head's fields and text were emptied when the last response ended.
  void resetResponse() {
    head_ = ResponseHead{};
    head_.close = !reader_.KeepAlive();
    head_.http10 = req_.versionMinor == 0;
    wroteHeader_ = false;
    headSent_ = false;
    buffered_ = 0;
    sent_ = 0;
    writeError_ = {};
  }

  bool isHead() const { return req_.method == std::string_view("HEAD"); }

  void markGone() {
    gone_ = true;
    for (asio::steady_timer* t : waiters_) t->cancel();
  }

  void reportFailure(std::string_view what) { DiagFailure("serving " + peer_, what); }

  Socket& sock_;
  SocketReader<Socket> socketReader_;
  const Handler& handler_;
  // The handler when it is a router's chain: this connection marks the run's end itself, so
  // that the run needs no frame of its own.
  const Router::Chain* chain_;
  std::string peer_;
  task::Task task_;
  Request req_;
  RequestReader reader_;
  InputBuffer& in_;  // the reader's: what arrives goes where the next request is read from
  error_code bodyError_;
  bool expectContinue_ = false;
  bool gone_ = false;
  std::shared_ptr<Watch> watch_;
  std::vector<asio::steady_timer*> waiters_;

  // The response in hand.
  Headers header_;
  ResponseHead head_;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  long long sent_ = 0;
  error_code writeError_;
  std::size_t buffered_ = 0;
  // The response buffer, a pool block while a response is in hand: the buffered body, then the
  // head.
  char* out_ = nullptr;
  std::string headText_;  // a head too large for the block, or a refusal
};

}  // namespace http::detail
