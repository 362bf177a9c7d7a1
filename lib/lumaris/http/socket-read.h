// A socket read that tells the reactor when it has emptied the socket.
//
// Asio's own read tries the socket once before it waits, and goes on trying first until a read
// finds the end of the stream. Between requests that try nearly always finds nothing: the client
// sends its next request only after it has our answer. It costs one failing recv(2) per request.
//
// This read asks the kernel, with each read, how much is still queued (TCP_INQ). When nothing is,
// not even the end of the stream, it reports the read as one that emptied the socket, in the
// reactor's own vocabulary. The reactor then skips the try for the next read and queues it on the
// socket's edge-triggered registration: whatever arrives later, data, the end or a reset, raises a
// new edge, which runs the read and also turns the try back on. The mark is taken inside the
// reactor's critical section for the socket, in the same step as the read, so no edge can slip
// between the two. A stream that cannot tell what is queued (a local socket) is never marked.
//
// The kernel counts a queued end of stream as queued, but not a reset that came with the last
// bytes. So a read of the rest of a message begun (`ReadMode::kRest`) tries the socket first
// anyway; a read for the peer's next message (`ReadMode::kNext`) follows our own answer, whose
// write meets any reset.
//
// The operation is built on the reactor's interfaces of the pinned Asio (Boost 1.81, epoll);
// another version must be checked against it before this header builds.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactive_socket_service_base.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/version.hpp>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include <lumaris/http/read-sink.h>

static_assert(BOOST_ASIO_VERSION == 102600,
              "lib/http/socket-read.h is written against Asio 1.26 (Boost 1.81)");
static_assert(BOOST_ASIO_HAS_EPOLL + 0 == 1, "lib/http/socket-read.h needs the epoll reactor");

namespace http::detail {

namespace asiod = boost::asio::detail;

// The reactor's way of cancelling one queued operation, which Asio keeps for its socket service.
struct ReadCancellation : asiod::reactive_socket_service_base {
  using reactive_socket_service_base::reactor_op_cancellation;
};

template <class Handler, class IoExecutor>
class ShortReadOp final : public asiod::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ShortReadOp);

  ShortReadOp(int fd, ReadSink& sink, bool* emptiedFlag, Handler& handler,
              const IoExecutor& executor)
      : reactor_op(boost::system::error_code(), &ShortReadOp::perform, &ShortReadOp::complete),
        fd_(fd),
        sink_(sink),
        emptiedFlag_(emptiedFlag),
        handler_(std::move(handler)),
        work_(handler_, executor) {}

  // Reads once; public so that a read of the rest of a message can try before it is queued.
  static status perform(reactor_op* base) {
    auto* o = static_cast<ShortReadOp*>(base);
    std::span<char> room = o->sink_.Room();
    if (room.empty()) {
      o->ec_ = boost::asio::error::no_buffer_space;
      o->bytes_transferred_ = 0;
      return done;
    }
    iovec iov{room.data(), room.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    for (;;) {
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(o->fd_, &msg, 0);
      if (n > 0) {
        o->ec_ = {};
        o->bytes_transferred_ = static_cast<std::size_t>(n);
        o->sink_.Took(o->bytes_transferred_);
        o->emptied_ = nothingQueued(msg);
        return o->emptied_ ? done_and_exhausted : done;
      }
      o->sink_.Took(0);
      if (n == 0) {
        o->ec_ = boost::asio::error::eof;
        o->bytes_transferred_ = 0;
        return done_and_exhausted;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done;
    }
  }

  // Whether the kernel said that nothing, not even the end of the stream, is left to read.
  static bool nothingQueued(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
        int queued = 0;
        std::memcpy(&queued, CMSG_DATA(c), sizeof queued);
        return queued == 0;
      }
    }
    return false;
  }

 private:
  // As Asio's own operations do: the memory goes back before the handler runs, on its executor.
  static void complete(void* owner, asiod::operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* o = static_cast<ShortReadOp*>(base);
    bool* emptiedFlag = o->emptiedFlag_;
    const bool emptied = o->emptied_;
    ptr p = {asiod::addressof(o->handler_), o, o};
    asiod::handler_work<Handler, IoExecutor> work(std::move(o->work_));
    asiod::binder2<Handler, boost::system::error_code, std::size_t> handler(
        o->handler_, o->ec_, o->bytes_transferred_);
    p.h = asiod::addressof(handler.handler_);
    p.reset();
    if (owner != nullptr) {
      *emptiedFlag = emptied;
      asiod::fenced_block b(asiod::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

  int fd_;
  ReadSink& sink_;
  bool emptied_ = false;
  bool* emptiedFlag_ = nullptr;  // where the reader keeps what the last read found
  Handler handler_;
  asiod::handler_work<Handler, IoExecutor> work_;
};

// What a read is for: the peer's next message, which it sends only after our answer, or the rest
// of a message begun, whose end or reset may already be queued behind the last bytes.
enum class ReadMode { kNext, kRest };

// Reads of one stream socket; made once per connection, for as long as the socket is open. The
// socket must be in non-blocking mode.
template <class Socket>
class SocketReader {
 public:
  explicit SocketReader(Socket& socket)
      : socket_(socket),
        impl_(implOf(socket)),
        reactor_(boost::asio::use_service<asiod::reactor>(
            boost::asio::query(socket.get_executor(), boost::asio::execution::context))) {
    if constexpr (std::is_same_v<typename Socket::protocol_type, boost::asio::ip::tcp>) {
      int on = 1;
      ::setsockopt(socket.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
    }
  }

  // Reads into what sink offers once bytes are there; completes with (error_code, bytes read),
  // like async_read_some, and with no_buffer_space when the sink has no room. The sink must live
  // until the read completes.
  template <class Token>
  auto ReadSome(ReadSink& sink, ReadMode mode, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, &sink, mode](auto handler) { this->start(sink, mode, std::move(handler)); }, token);
  }

 private:
  using Impl = asiod::reactive_socket_service_base::base_implementation_type;

  // The socket's reactor registration, which basic_socket keeps for derived classes.
  struct Access : Socket {
    static Impl& of(Socket& s) { return (s.*(&Access::impl_)).get_implementation(); }
  };
  static Impl& implOf(Socket& s) { return Access::of(s); }

  template <class Handler>
  void start(ReadSink& sink, ReadMode mode, Handler handler) {
    using Op = ShortReadOp<Handler, typename Socket::executor_type>;
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {asiod::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl_.socket_, sink, &emptied_, handler, socket_.get_executor());
    // After an emptying read, the rest of a message is tried for here, since the reactor will not.
    if (mode == ReadMode::kRest && emptied_ && Op::perform(p.p) != Op::not_done) {
      reactor_.post_immediate_completion(p.p, continuation);
      p.v = p.p = nullptr;
      return;
    }
    if (slot.is_connected()) {
      p.p->cancellation_key_ = &slot.template emplace<ReadCancellation::reactor_op_cancellation>(
          &reactor_, &impl_.reactor_data_, impl_.socket_, asiod::reactor::read_op);
    }
    reactor_.start_op(
        asiod::reactor::read_op, impl_.socket_, impl_.reactor_data_, p.p, continuation, true);
    p.v = p.p = nullptr;
  }

  Socket& socket_;
  Impl& impl_;
  asiod::reactor& reactor_;
  bool emptied_ = false;  // the last read left nothing queued
};

}  // namespace http::detail
