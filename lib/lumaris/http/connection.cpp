// The connection over its socket: reads into the request reader's input, runs the handler, writes
// the heads the head writer makes and the body in its framing, lingers after the last answer, and
// watches for the client leaving while the handler runs.
#include <lumaris/http/connection.h>

#include <sys/socket.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <lumaris/http/diag.h>
#include <lumaris/http/request-reader.h>
#include <lumaris/http/response-head.h>
#include <lumaris/http/socket-read.h>
#include <lumaris/strings/reuse.h>
#include <lumaris/task/registry.h>
#include <lumaris/task/span.h>
#include <lumaris/task/stage.h>

namespace http::detail {

namespace {

using boost::system::error_code;

// What the response writer buffers before it has to choose a framing.
constexpr std::size_t kResponseBuffer = 2048;
// How much of a body the handler left unread is read away to keep the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;
// How long the client may go on sending after the answer that ends a connection.
constexpr std::chrono::seconds kLingerTime{1};
// The response buffer is a pool block.
static_assert(kResponseBuffer <= kReadBlock);

// The error that body writes get when the status or method allows no body, and when a handler
// writes more than the Content-Length it declared.
error_code bodyNotAllowed() { return boost::system::errc::make_error_code(boost::system::errc::operation_not_permitted); }
error_code tooLong() { return boost::system::errc::make_error_code(boost::system::errc::message_size); }

template <class Socket>
class Connection final : public Transport, public ResponseWriter {
 public:
  Connection(Socket& socket, const Handler& handler, std::string peer, int worker)
      : sock_(socket),
        socketReader_(socket),
        handler_(handler),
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
  asio::awaitable<void> Run() {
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
          if (co_await readMore(ReadMode::kNext)) break;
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

  // Transport
  asio::awaitable<std::size_t> ReadBody(std::span<char> buffer, error_code& ec) override {
    ec = {};
    if (reader_.BodyDone()) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (bodyError_) {
      ec = bodyError_;
      co_return 0;
    }
    if (buffer.empty()) co_return 0;
    if (expectContinue_) {
      expectContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (error_code w = co_await writeAll(std::array{asio::const_buffer(kContinue.data(), kContinue.size())})) {
        ec = bodyError_ = w;
        co_return 0;
      }
    }
    for (;;) {
      RequestReader::BodyPart part = reader_.ReadBody(buffer);
      switch (part.state) {
        case RequestReader::Body::kBytes:
          co_return part.size;
        case RequestReader::Body::kEnd:
          ec = asio::error::eof;
          co_return 0;
        case RequestReader::Body::kMalformed:
          ec = bodyError_ = part.error;
          co_return part.size;
        case RequestReader::Body::kIncomplete:
          break;
      }
      if (error_code re = co_await readMore(ReadMode::kRest)) {
        // The client ended or broke the connection inside the body.
        markGone();
        ec = bodyError_ = (re == asio::error::eof ? error_code(asio::error::connection_reset) : re);
        co_return 0;
      }
    }
  }

  bool ClientGone() const override {
    if (gone_) return true;
    if (!reader_.BodyDone()) return false;  // the handler reads the body, and meets the end there
    return !const_cast<Connection*>(this)->takeQueued();
  }

  asio::awaitable<bool> WaitFor(std::chrono::nanoseconds duration) override {
    if (ClientGone()) co_return false;
    // The socket was just emptied, so the next end of input wakes the watch.
    startWatch();
    asio::steady_timer timer(sock_.get_executor(), duration);
    waiters_.push_back(&timer);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(waiters_, &timer);
    co_return !ec && !gone_;
  }

  // ResponseWriter
  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    if (status < 100 || status > 999) throw std::invalid_argument("http: invalid status code " + std::to_string(status));
    wroteHeader_ = true;
    head_.status = status;
    head_.bodyAllowed = !(status < 200 || status == 204 || status == 304);
  }

  asio::awaitable<error_code> Write(std::string_view bytes) override {
    if (!wroteHeader_) WriteHeader(200);
    if (writeError_) co_return writeError_;
    if (!head_.bodyAllowed) co_return bodyNotAllowed();
    if (bytes.empty()) co_return error_code{};
    if (!headSent_) {
      if (buffered_ + bytes.size() <= kResponseBuffer) {
        if (out_ == nullptr) out_ = BlockPool::Acquire();
        std::memcpy(out_ + buffered_, bytes.data(), bytes.size());
        buffered_ += bytes.size();
        co_return error_code{};
      }
      FrameStreamed(head_, DeclaredLength(header_));
      co_return co_await sendHead(bytes);
    }
    co_return co_await sendBody(bytes);
  }

 private:
  enum class Outcome { kNext, kClose, kCloseLingering };

  asio::awaitable<Outcome> serveOne() {
    task::SetState(task_, task::State::kReading);
    RequestReader::Head head;
    while ((head = reader_.ReadHead()) == RequestReader::Head::kIncomplete) {
      if (co_await readMore(reader_.Begun() ? ReadMode::kRest : ReadMode::kNext)) co_return Outcome::kClose;
      task::SetState(task_, task::State::kReading);
    }
    // A request the server refuses is answered, and the connection lingers, then closes. The
    // write stays in this frame: GCC 12.2 lays out a member coroutine's frame differently in its
    // start and its resumption when this answer is sent from one (the resumption finds no this).
    if (head == RequestReader::Head::kRefused) {
      WriteRefusal(headText_, reader_.Refused().status, reader_.Refused().body);
      error_code ec = co_await writeAll(std::array{asio::const_buffer(headText_.data(), headText_.size())});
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
      try {
        task::EnterStage(&task_, kRequestSpan);
        co_await handler_(*this, req_);
      } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
      } catch (...) {
        failed = true;
        failure = "unknown exception";
      }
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
    const bool finished = co_await finishResponse();
    releaseResponseBuffer();
    if (!finished) co_return Outcome::kClose;
    // Now, not when the next request comes: an idle connection keeps no large answer's head.
    header_.Clear();
    strings::ClearForReuse(headText_);
    // A body left unread may still be arriving: closing at once could reset the answer away.
    if (!reader_.BodyDone()) co_return Outcome::kCloseLingering;
    co_return head_.close ? Outcome::kClose : Outcome::kNext;
  }

  // Reads away what is left of the body, up to a bound; beyond it, or at a fault in its framing,
  // the connection closes. Only called while the body is not done.
  asio::awaitable<void> finishBody() {
    if (expectContinue_ || bodyError_) {
      // The client waits for our word before it sends the body, or the body is broken.
      head_.close = true;
      co_return;
    }
    std::size_t drained = 0;
    std::array<char, 4096> sink;
    while (!reader_.BodyDone() && drained <= kDrainLimit) {
      error_code ec;
      std::size_t n = co_await ReadBody(sink, ec);
      drained += n;
      if (ec && ec != asio::error::eof) break;
    }
    if (!reader_.BodyDone()) head_.close = true;
  }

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

  bool isHead() const { return req_.method == "HEAD"; }

  asio::awaitable<bool> finishResponse() {
    if (!wroteHeader_) WriteHeader(200);
    if (!headSent_) {
      FrameBuffered(head_, DeclaredLength(header_), buffered_, isHead());
      error_code ec = co_await sendHead({});
      co_return !ec;
    }
    if (writeError_) co_return false;
    if (head_.framing == Framing::kChunked && !isHead()) {
      if (co_await writeAll(std::array{asio::const_buffer(kLastChunk.data(), kLastChunk.size())})) co_return false;
    } else if (head_.framing == Framing::kLength && !isHead() && head_.bodyAllowed && sent_ != head_.length) {
      co_return false;  // shorter than declared: the client can only tell by the close
    }
    co_return true;
  }

  // Sends the head, the buffered bytes and more (framed as chosen) in one write.
  asio::awaitable<error_code> sendHead(std::string_view more) {
    head_.close = WriteHead(headText_, head_, header_);
    headSent_ = true;
    std::string_view buffered(out_, buffered_);
    if (isHead() || !head_.bodyAllowed) {
      co_return co_await writeAll(std::array{asio::const_buffer(headText_.data(), headText_.size())});
    }
    if (head_.framing == Framing::kChunked) {
      std::size_t total = buffered.size() + more.size();
      char line[kChunkLineSize];
      std::size_t len = ChunkLine(line, total);
      co_return co_await writeAll(std::array{asio::const_buffer(headText_.data(), headText_.size()),
                                             asio::const_buffer(line, len), asio::buffer(buffered),
                                             asio::buffer(more), asio::const_buffer("\r\n", 2)});
    }
    std::size_t fit = more.size();
    if (head_.framing == Framing::kLength) {
      const long long declared = head_.length;
      long long room = declared - static_cast<long long>(buffered.size());
      if (room < 0) room = 0;
      fit = std::min<std::size_t>(fit, static_cast<std::size_t>(room));
      if (buffered.size() > static_cast<std::size_t>(declared)) buffered = buffered.substr(0, static_cast<std::size_t>(declared));
    }
    sent_ = static_cast<long long>(buffered.size() + fit);
    error_code ec = co_await writeAll(std::array{asio::const_buffer(headText_.data(), headText_.size()),
                                                 asio::buffer(buffered), asio::buffer(more.substr(0, fit))});
    if (!ec && fit < more.size()) ec = tooLong();
    co_return ec;
  }

  asio::awaitable<error_code> sendBody(std::string_view bytes) {
    if (isHead()) co_return error_code{};
    switch (head_.framing) {
      case Framing::kChunked: {
        char line[kChunkLineSize];
        std::size_t len = ChunkLine(line, bytes.size());
        co_return co_await writeAll(
            std::array{asio::const_buffer(line, len), asio::buffer(bytes), asio::const_buffer("\r\n", 2)});
      }
      case Framing::kLength: {
        long long room = head_.length - sent_;
        std::size_t fit = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(std::max(room, 0LL)));
        sent_ += static_cast<long long>(fit);
        if (fit > 0) {
          if (error_code ec = co_await writeAll(std::array{asio::buffer(bytes.substr(0, fit))})) co_return ec;
        }
        co_return fit < bytes.size() ? tooLong() : error_code{};
      }
      case Framing::kUntilClose:
        co_return co_await writeAll(std::array{asio::buffer(bytes)});
    }
    co_return error_code{};
  }
  // Writes every buffer: straight away while the socket takes it, then by waiting.
  template <std::size_t N>
  asio::awaitable<error_code> writeAll(std::array<asio::const_buffer, N> bufs) {
    if (writeError_) co_return writeError_;
    std::size_t total = asio::buffer_size(bufs);
    error_code ec;
    std::size_t n = sock_.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = 0;
    }
    if (!ec && n < total) {
      // Skip what went out and wait for the socket to take the rest.
      std::size_t first = 0;
      while (first < N && n >= bufs[first].size()) n -= bufs[first++].size();
      std::array<asio::const_buffer, N> rest;
      std::size_t count = 0;
      for (std::size_t i = first; i < N; ++i) rest[count++] = bufs[i];
      rest[0] += n;
      co_await asio::async_write(sock_, std::span(rest.data(), count), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      writeError_ = ec;
      markGone();
    }
    co_return ec;
  }

  // Reads what the socket has into the input buffer, waiting when it has nothing. A read for the
  // next request waits on the registration the socket already has, without a failing try, when
  // the last read left nothing queued; so a request costs neither a failing read nor a change of
  // the poll set. The input takes a block only once bytes are there: a connection waiting for its
  // next request holds none.
  asio::awaitable<error_code> readMore(ReadMode mode) {
    in_.releaseIfEmpty();
    error_code ec;
    co_await socketReader_.ReadSome(in_, mode, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  // Half-closes and reads away what the client still sends, for a moment, so that our last
  // answer is not lost to a reset.
  asio::awaitable<void> lingerClose() {
    using namespace asio::experimental::awaitable_operators;
    error_code ec;
    sock_.shutdown(Socket::shutdown_send, ec);
    if (ec) co_return;
    auto drain = [this]() -> asio::awaitable<void> {
      for (;;) {
        in_.consume(in_.size());
        // Tried first: the client's end or reset may already wait behind what it sent.
        if (co_await readMore(ReadMode::kRest)) co_return;
      }
    };
    asio::steady_timer timer(sock_.get_executor(), kLingerTime);
    co_await (drain() || timer.async_wait(asio::use_awaitable));
  }

  // Takes what the socket holds into the input buffer, without waiting: the next pipelined
  // requests, which wait there for their turn. False when the client has gone.
  bool takeQueued() {
    for (;;) {
      std::span<char> room = in_.prepare();
      if (room.empty()) return true;  // full: the rest stays in the socket
      ssize_t n = ::recv(sock_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
      if (n > 0) {
        in_.commit(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        in_.releaseIfEmpty();
        return true;
      }
      markGone();
      return false;
    }
  }

  void markGone() {
    gone_ = true;
    for (asio::steady_timer* t : waiters_) t->cancel();
  }

  // A wait on the socket for the client's end while the handler runs. What arrives meanwhile is
  // taken into the input buffer, so that each wake finds the socket empty again; once that buffer
  // is full the watch ends, since the socket would then stay readable.
  struct Watch {
    Connection* conn;
  };
  void startWatch() {
    if (watch_ || gone_ || !reader_.BodyDone() || in_.full()) return;
    watch_ = std::make_shared<Watch>(Watch{this});
    sock_.async_wait(Socket::wait_read, [w = watch_](error_code ec) {
      Connection* c = w->conn;
      if (c == nullptr) return;
      c->watch_.reset();
      if (!ec && c->takeQueued()) c->startWatch();
    });
  }
  void stopWatch() {
    if (!watch_) return;
    watch_->conn = nullptr;
    watch_.reset();
    error_code ec;
    sock_.cancel(ec);
  }

  void reportFailure(std::string_view what) { DiagFailure("serving " + peer_, what); }

  Socket& sock_;
  SocketReader<Socket> socketReader_;
  const Handler& handler_;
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
  char* out_ = nullptr;  // the response buffer, a pool block while a response is in hand
  std::string headText_;
};

template <class Socket>
asio::awaitable<void> serve(Socket& socket, const Handler& handler, std::string peer, int worker) {
  Connection<Socket> connection(socket, handler, std::move(peer), worker);
  co_await connection.Run();
}

}  // namespace

asio::awaitable<void> ServeConnection(asio::ip::tcp::socket& socket, const Handler& handler, std::string peer,
                                      int worker) {
  return serve(socket, handler, std::move(peer), worker);
}

asio::awaitable<void> ServeConnection(asio::local::stream_protocol::socket& socket, const Handler& handler,
                                      std::string peer, int worker) {
  return serve(socket, handler, std::move(peer), worker);
}

}  // namespace http::detail
