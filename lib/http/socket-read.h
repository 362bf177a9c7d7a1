// A socket read that tells the reactor when it has emptied the socket.
//
// Asio's own read tries the socket once before it waits, and goes on trying first until a read
// finds the end of the stream. Between requests that try nearly always finds nothing: the client
// sends its next request only after it has our answer. It costs one failing recv(2) per request.
//
// This read reports a read shorter than its buffer as one that emptied the socket, as the
// reactor's own vocabulary allows: on a stream socket, recv(2) returns less than it was asked for
// only when it found nothing more queued. The reactor then skips the try for the next read and queues it
// on the socket's edge-triggered registration: data that arrives later raises a new edge, which
// runs the read and also turns the try back on. The mark is taken inside the reactor's critical
// section for the socket, in the same step as the read that found the socket empty, so no edge
// can slip between the two.
//
// The operation is built on the reactor's interfaces of the pinned Asio (Boost 1.81, epoll);
// another version must be checked against it before this header builds.
#pragma once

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
#include <boost/asio/query.hpp>
#include <boost/asio/version.hpp>

#include <cerrno>
#include <cstddef>
#include <utility>

static_assert(BOOST_ASIO_VERSION == 102600, "lib/http/socket-read.h is written against Asio 1.26 (Boost 1.81)");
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

  ShortReadOp(int fd, boost::asio::mutable_buffer buffer, Handler& handler, const IoExecutor& executor)
      : reactor_op(boost::system::error_code(), &ShortReadOp::perform, &ShortReadOp::complete),
        fd_(fd),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, executor) {}

 private:
  static status perform(reactor_op* base) {
    auto* o = static_cast<ShortReadOp*>(base);
    for (;;) {
      ssize_t n = ::recv(o->fd_, o->buffer_.data(), o->buffer_.size(), 0);
      if (n > 0) {
        o->ec_ = {};
        o->bytes_transferred_ = static_cast<std::size_t>(n);
        return o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
      }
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

  // As Asio's own operations do: the memory goes back before the handler runs, on its executor.
  static void complete(void* owner, asiod::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<ShortReadOp*>(base);
    ptr p = {asiod::addressof(o->handler_), o, o};
    asiod::handler_work<Handler, IoExecutor> work(std::move(o->work_));
    asiod::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                             o->bytes_transferred_);
    p.h = asiod::addressof(handler.handler_);
    p.reset();
    if (owner != nullptr) {
      asiod::fenced_block b(asiod::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

  int fd_;
  boost::asio::mutable_buffer buffer_;
  Handler handler_;
  asiod::handler_work<Handler, IoExecutor> work_;
};

// Reads of one stream socket; made once per connection, for as long as the socket is open. The
// socket must be in non-blocking mode.
template <class Socket>
class SocketReader {
 public:
  explicit SocketReader(Socket& socket)
      : socket_(socket),
        impl_(implOf(socket)),
        reactor_(boost::asio::use_service<asiod::reactor>(
            boost::asio::query(socket.get_executor(), boost::asio::execution::context))) {}

  // Completes with (error_code, bytes read), like async_read_some.
  template <class Token>
  auto ReadSome(boost::asio::mutable_buffer buffer, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffer](auto handler) { start(buffer, std::move(handler)); }, token);
  }

 private:
  using Impl = asiod::reactive_socket_service_base::base_implementation_type;

  // The socket's reactor registration, which basic_socket keeps for derived classes.
  struct Access : Socket {
    static Impl& of(Socket& s) { return (s.*(&Access::impl_)).get_implementation(); }
  };
  static Impl& implOf(Socket& s) { return Access::of(s); }

  template <class Handler>
  void start(boost::asio::mutable_buffer buffer, Handler handler) {
    using Op = ShortReadOp<Handler, typename Socket::executor_type>;
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {asiod::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl_.socket_, buffer, handler, socket_.get_executor());
    if (buffer.size() == 0) {
      // Nothing to read into: done at once with nothing read, as Asio's own read does.
      reactor_.post_immediate_completion(p.p, continuation);
      p.v = p.p = nullptr;
      return;
    }
    if (slot.is_connected()) {
      p.p->cancellation_key_ = &slot.template emplace<ReadCancellation::reactor_op_cancellation>(
          &reactor_, &impl_.reactor_data_, impl_.socket_, asiod::reactor::read_op);
    }
    reactor_.start_op(asiod::reactor::read_op, impl_.socket_, impl_.reactor_data_, p.p, continuation, true);
    p.v = p.p = nullptr;
  }

  Socket& socket_;
  Impl& impl_;
  asiod::reactor& reactor_;
};

}  // namespace http::detail
