// The watch on a connection's socket for the client leaving while the handler runs, and the
// pipelined requests it takes in meanwhile.
#include <lumaris/http/connection-state.h>

#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

namespace http::detail {

template <class Socket>
bool Connection<Socket>::ClientGone() const {
  if (gone_) return true;
  if (!reader_.BodyDone()) return false;  // the handler reads the body, and meets the end there
  return !const_cast<Connection*>(this)->takeQueued();
}

template <class Socket>
asio::awaitable<bool> Connection<Socket>::WaitFor(std::chrono::nanoseconds duration) {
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

// Takes what the socket holds into the input buffer, without waiting: the next pipelined
// requests, which wait there for their turn. False when the client has gone.
template <class Socket>
bool Connection<Socket>::takeQueued() {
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

// A wait on the socket for the client's end while the handler runs. What arrives meanwhile is
// taken into the input buffer, so that each wake finds the socket empty again; once that buffer
// is full the watch ends, since the socket would then stay readable.
template <class Socket>
void Connection<Socket>::startWatch() {
  if (watch_ || gone_ || !reader_.BodyDone() || in_.full()) return;
  watch_ = std::make_shared<Watch>(Watch{this});
  sock_.async_wait(Socket::wait_read, [w = watch_](error_code ec) {
    Connection* c = w->conn;
    if (c == nullptr) return;
    c->watch_.reset();
    if (!ec && c->takeQueued()) c->startWatch();
  });
}

template <class Socket>
void Connection<Socket>::stopWatch() {
  if (!watch_) return;
  watch_->conn = nullptr;
  watch_.reset();
  error_code ec;
  sock_.cancel(ec);
}

template bool Connection<TcpSocket>::ClientGone() const;
template bool Connection<LocalSocket>::ClientGone() const;
template asio::awaitable<bool> Connection<TcpSocket>::WaitFor(std::chrono::nanoseconds);
template asio::awaitable<bool> Connection<LocalSocket>::WaitFor(std::chrono::nanoseconds);
template bool Connection<TcpSocket>::takeQueued();
template bool Connection<LocalSocket>::takeQueued();
template void Connection<TcpSocket>::startWatch();
template void Connection<LocalSocket>::startWatch();
template void Connection<TcpSocket>::stopWatch();
template void Connection<LocalSocket>::stopWatch();

}  // namespace http::detail
