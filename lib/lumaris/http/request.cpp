/*
 * Forwards a request's body reads and waits to its transport, stands in when there is none, and
 * empties the request for reuse.
 */
#include <lumaris/http/request.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lumaris/strings/reuse.h>

namespace http {

asio::awaitable<std::size_t> Request::ReadBody(std::span<char> buffer,
                                               boost::system::error_code& ec) {
  // Reports the end of the body just as a transport would, so a read loop ends normally.
  if (transport == nullptr) {
    ec = asio::error::eof;
    co_return 0;
  }
  co_return co_await transport->ReadBody(buffer, ec);
}

asio::awaitable<bool> Request::WaitFor(std::chrono::nanoseconds duration) {
  if (transport != nullptr) co_return co_await transport->WaitFor(duration);
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ec;
  // A cancelled or failed wait lands in ec instead of throwing, and so returns false.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

void Request::Reset() {
  // Each text by name, not through a list of pointers, which the compiler kept as a loop.
  auto clear = [](auto&... texts) { (strings::ClearForReuse(texts), ...); };
  clear(method, target, rawPath, path, rawQuery, peerAddr, remoteAddr, routePath);
  versionMajor = 1;
  versionMinor = 1;
  header.Clear();
  contentLength = 0;
  context.Clear();
  // Not deleted, only forgotten: until it is set again, ReadBody gives eof at once.
  transport = nullptr;
  task = nullptr;
}

}  // namespace http
