// The request loop of a connection: reads each request's head, runs the handler, finishes the
// response, and lingers after the last answer before the socket closes.
#include <lumaris/http/connection.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>

#include <lumaris/http/connection-state.h>
#include <lumaris/strings/reuse.h>
#include <lumaris/task/span.h>
#include <lumaris/task/stage.h>

namespace http::detail {

namespace {

// How long the client may go on sending after the answer that ends a connection.
constexpr std::chrono::seconds kLingerTime{1};

}  // namespace

template <class Socket>
asio::awaitable<void> Connection<Socket>::Run() {
  error_code ec;
  sock_.non_blocking(true, ec);
  if (ec) co_return;
  bool linger = false;
  try {
    for (;;) {
      reader_.Start();
      // Between requests the connection waits here, so that an idle one holds this frame
      // only and not those of the request's reading and serving.
      if (in_.size() == 0) {
        task::SetState(task_, task::State::kIdle);
        co_await readMore(ReadMode::kNext, ec);
        if (ec) break;
      }
      Outcome o = co_await serveOne();
      task::ClearRequest(task_);  // done with, however it ended: its texts may change now
      if (o == Outcome::kNext) continue;
      linger = o == Outcome::kCloseLingering;
      break;
    }
  } catch (const std::exception& e) {
    // Failures outside the handler (allocation, mostly) end this connection only.
    reportFailure(e.what());
  }
  if (linger && !gone_) co_await lingerClose();
  sock_.shutdown(Socket::shutdown_both, ec);
  sock_.close(ec);
}

template <class Socket>
asio::awaitable<typename Connection<Socket>::Outcome> Connection<Socket>::serveOne() {
  task::SetState(task_, task::State::kReading);
  RequestReader::Head head;
  while ((head = reader_.ReadHead()) == RequestReader::Head::kIncomplete) {
    error_code ec;
    co_await readMore(reader_.Begun() ? ReadMode::kRest : ReadMode::kNext, ec);
    if (ec) co_return Outcome::kClose;
    task::SetState(task_, task::State::kReading);
  }
  // A request the server refuses is answered, and the connection lingers, then closes. The
  // write stays in this frame: GCC 12.2 lays out a member coroutine's frame differently in its
  // start and its resumption when this answer is sent from one (the resumption finds no this).
  if (head == RequestReader::Head::kRefused) {
    WriteRefusal(headText_, reader_.Refused().status, reader_.Refused().body);
    error_code ec =
        co_await writeAll(std::array{asio::const_buffer(headText_.data(), headText_.size())});
    co_return ec ? Outcome::kClose : Outcome::kCloseLingering;
  }

  req_.peerAddr.assign(peer_);
  req_.remoteAddr.assign(peer_);
  req_.transport = this;
  req_.task = &task_;
  bodyError_ = {};
  gone_ = false;
  expectContinue_ = reader_.ExpectsContinue();
  task::SetRequest(task_, &req_.method, &req_.target);
  if (req_.rawQuery.find(';') != std::string::npos) {
    DiagLine("http: the query of a request from " + peer_ +
             " contains a semicolon, which is no longer taken as a separator of query parameters");
  }

  resetResponse();
  if (req_.method == "OPTIONS" && req_.target == "*") {
    header_.Set("Content-Length", "0");
    WriteHeader(200);
  } else {
    task::SetState(task_, task::State::kHandling);
    static const std::string* const kRequestSpan = task::InternName("request");
    bool failed = false;
    std::string failure;
    RunMarks marks;  // the chain's stages entered and not left
    try {
      task::EnterStage(&task_, kRequestSpan);
      if (chain_ != nullptr) co_await chain_->Start(*this, req_, marks);
      else co_await handler_(*this, req_);
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    } catch (...) {
      failed = true;
      failure = "unknown exception";
    }
    if (chain_ != nullptr) chain_->Finish(req_, marks);
    task::LeaveStage(&task_, kRequestSpan);
    task_.depth.store(0, std::memory_order_relaxed);
    stopWatch();
    if (failed) {
      reportFailure(failure);
      co_return Outcome::kClose;
    }
  }
  task::SetState(task_, task::State::kWriting);
  // The handler's answer goes out as it stands, whatever the rest of the body holds: it is the
  // answer the request was logged with. A body that cannot be read to its end only ends the
  // connection after it. finishBody's frame holds a read block: only when a body is left.
  if (!reader_.BodyDone()) co_await finishBody();
  std::array<asio::const_buffer, 5> rest;
  Ending ending = finishResponse(rest);
  if (ending == Ending::kPending) {
    co_await writeRest(rest);
    ending = writeError_ ? Ending::kBroken : Ending::kWhole;
  }
  releaseResponseBuffer();
  if (ending == Ending::kBroken) co_return Outcome::kClose;
  // Now, not when the next request comes: an idle connection keeps no large answer's head.
  header_.Clear();
  strings::ClearForReuse(headText_);
  // A body left unread may still be arriving: closing at once could reset the answer away.
  if (!reader_.BodyDone()) co_return Outcome::kCloseLingering;
  co_return head_.close ? Outcome::kClose : Outcome::kNext;
}

// Reads what the socket has into the input buffer, waiting when it has nothing. A read for the
// next request waits on the registration the socket already has, without a failing try, when
// the last read left nothing queued; so a request costs neither a failing read nor a change of
// the poll set. The input takes a block only once bytes are there: a connection waiting for its
// next request holds none. The read's own awaitable, not a coroutine's: no frame of its own.
template <class Socket>
asio::awaitable<std::size_t> Connection<Socket>::readMore(ReadMode mode, error_code& ec) {
  in_.releaseIfEmpty();
  return socketReader_.ReadSome(in_, mode, asio::redirect_error(asio::use_awaitable, ec));
}

// Half-closes and reads away what the client still sends, for a moment, so that our last
// answer is not lost to a reset.
template <class Socket>
asio::awaitable<void> Connection<Socket>::lingerClose() {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  sock_.shutdown(Socket::shutdown_send, ec);
  if (ec) co_return;
  auto drain = [this]() -> asio::awaitable<void> {
    for (;;) {
      in_.consume(in_.size());
      // Tried first: the client's end or reset may already wait behind what it sent.
      error_code readError;
      co_await readMore(ReadMode::kRest, readError);
      if (readError) co_return;
    }
  };
  asio::steady_timer timer(sock_.get_executor(), kLingerTime);
  co_await (drain() || timer.async_wait(asio::use_awaitable));
}

// The body's reading waits for more bytes through the loop's read.
template asio::awaitable<std::size_t> Connection<TcpSocket>::readMore(ReadMode, error_code&);
template asio::awaitable<std::size_t> Connection<LocalSocket>::readMore(ReadMode, error_code&);

namespace {

template <class Socket>
asio::awaitable<void> serve(Socket& socket, const Handler& handler, std::string peer, int worker) {
  Connection<Socket> connection(socket, handler, std::move(peer), worker);
  co_await connection.Run();
}

}  // namespace

asio::awaitable<void> ServeConnection(asio::ip::tcp::socket& socket, const Handler& handler,
                                      std::string peer, int worker) {
  return serve(socket, handler, std::move(peer), worker);
}

asio::awaitable<void> ServeConnection(asio::local::stream_protocol::socket& socket,
                                      const Handler& handler, std::string peer, int worker) {
  return serve(socket, handler, std::move(peer), worker);
}

}  // namespace http::detail
