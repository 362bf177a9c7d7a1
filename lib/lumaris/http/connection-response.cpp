// The response of a connection: the status, the buffered start of the body, the head and the
// framing chosen for the body, and the writes of all of it to the socket.
#include <lumaris/http/connection-state.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace http::detail {

namespace {

// What the response writer buffers before it has to choose a framing.
constexpr std::size_t kResponseBuffer = 2048;
// The response buffer is a pool block, whose rest holds the head when it fits there.
static_assert(kResponseBuffer < kReadBlock);
constexpr std::size_t kHeadRoom = kReadBlock - kResponseBuffer;

// The error that body writes get when the status or method allows no body, and when a handler
// writes more than the Content-Length it declared.
error_code bodyNotAllowed() {
  return boost::system::errc::make_error_code(boost::system::errc::operation_not_permitted);
}
error_code tooLong() {
  return boost::system::errc::make_error_code(boost::system::errc::message_size);
}
}  // namespace

template <class Socket>
void Connection<Socket>::WriteHeader(int status) {
  if (wroteHeader_) return;
  if (status < 100 || status > 999)
    throw std::invalid_argument("http: invalid status code " + std::to_string(status));
  wroteHeader_ = true;
  head_.status = status;
  head_.bodyAllowed = !(status < 200 || status == 204 || status == 304);
}

template <class Socket>
asio::awaitable<error_code> Connection<Socket>::Write(std::string_view bytes) {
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
    char line[kChunkLineSize];
    bool cut = false;
    error_code ec = co_await writeAll(headWrite(bytes, line, cut));
    co_return !ec && cut ? tooLong() : ec;
  }
  co_return co_await sendBody(bytes);
}

template <class Socket>
typename Connection<Socket>::Ending Connection<Socket>::finishResponse(
    std::array<asio::const_buffer, 5>& rest) {
  if (!wroteHeader_) WriteHeader(200);
  if (!headSent_) {
    // Only a HEAD answer keeps a declared length; any other is framed by what it holds.
    FrameBuffered(head_, isHead() ? DeclaredLength(header_) : -1, buffered_, isHead());
    // A body in the buffer is framed by its length: no chunk line.
    char* const noLine = nullptr;
    bool cut = false;
    rest = headWrite({}, noLine, cut);
  } else if (writeError_) {
    return Ending::kBroken;
  } else if (head_.framing == Framing::kChunked && !isHead()) {
    rest = {asio::const_buffer(kLastChunk.data(), kLastChunk.size())};
  } else if (head_.framing == Framing::kLength && !isHead() && head_.bodyAllowed &&
             sent_ != head_.length) {
    return Ending::kBroken;  // shorter than declared: the client can only tell by the close
  } else {
    return Ending::kWhole;
  }
  if (!writeNow(rest)) return Ending::kPending;
  return writeError_ ? Ending::kBroken : Ending::kWhole;
}

// The head, the buffered bytes and more, framed as chosen, as the buffers of one write (empty
// ones where the framing has none; a chunk's line is written to line). cut tells that more
// holds bytes beyond the declared length, which are left out.
template <class Socket>
std::array<asio::const_buffer, 5> Connection<Socket>::headWrite(std::string_view more, char* line,
                                                                bool& cut) {
  // The head goes after the buffered body in the response buffer; one that does not fit there
  // (a handler's large fields) into a text of its own.
  const std::size_t bound = HeadBound(header_);
  char* at;
  if (bound <= kHeadRoom) {
    if (out_ == nullptr) out_ = BlockPool::Acquire();
    at = out_ + kResponseBuffer;
  } else {
    headText_.resize(bound);
    at = headText_.data();
  }
  const WrittenHead written = WriteHead(at, head_, header_);
  head_.close = written.close;
  headSent_ = true;
  const asio::const_buffer headText(at, written.size);
  std::string_view buffered(out_, buffered_);
  cut = false;
  if (isHead() || !head_.bodyAllowed) return {headText};
  if (head_.framing == Framing::kChunked) {
    std::size_t len = ChunkLine(line, buffered.size() + more.size());
    return {headText,
            asio::const_buffer(line, len),
            asio::buffer(buffered),
            asio::buffer(more),
            asio::const_buffer("\r\n", 2)};
  }
  std::size_t fit = more.size();
  if (head_.framing == Framing::kLength) {
    const long long declared = head_.length;
    long long room = declared - static_cast<long long>(buffered.size());
    if (room < 0) room = 0;
    fit = std::min<std::size_t>(fit, static_cast<std::size_t>(room));
    if (buffered.size() > static_cast<std::size_t>(declared))
      buffered = buffered.substr(0, static_cast<std::size_t>(declared));
  }
  sent_ = static_cast<long long>(buffered.size() + fit);
  cut = fit < more.size();
  return {headText, asio::buffer(buffered), asio::buffer(more.substr(0, fit))};
}

template <class Socket>
asio::awaitable<error_code> Connection<Socket>::sendBody(std::string_view bytes) {
  if (isHead()) co_return error_code{};
  switch (head_.framing) {
    case Framing::kChunked: {
      char line[kChunkLineSize];
      std::size_t len = ChunkLine(line, bytes.size());
      co_return co_await writeAll(std::array{
          asio::const_buffer(line, len), asio::buffer(bytes), asio::const_buffer("\r\n", 2)});
    }
    case Framing::kLength: {
      long long room = head_.length - sent_;
      std::size_t fit =
          std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(std::max(room, 0LL)));
      sent_ += static_cast<long long>(fit);
      if (fit > 0) {
        if (error_code ec = co_await writeAll(std::array{asio::buffer(bytes.substr(0, fit))}))
          co_return ec;
      }
      co_return fit < bytes.size() ? tooLong() : error_code{};
    }
    case Framing::kUntilClose: co_return co_await writeAll(std::array{asio::buffer(bytes)});
  }
  co_return error_code{};
}

// One sendmsg(2) of the buffers that hold bytes, as Asio's write_some makes it on a socket in
// non-blocking mode, without its adapter and loop around the call.
template <class Socket>
template <std::size_t N>
bool Connection<Socket>::writeNow(std::array<asio::const_buffer, N>& bufs) {
  if (writeError_) return true;
  std::array<iovec, N> iov;
  msghdr msg{};
  msg.msg_iov = iov.data();
  std::size_t total = 0;
  for (const asio::const_buffer& b : bufs) {
    if (b.size() == 0) continue;
    iov[msg.msg_iovlen++] = {const_cast<void*>(b.data()), b.size()};
    total += b.size();
  }
  if (total == 0) return true;
  ssize_t sent;
  do {
    sent = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    writeError_ = error_code(errno, asio::error::get_system_category());
    markGone();
    return true;
  }
  std::size_t n = sent < 0 ? 0 : static_cast<std::size_t>(sent);
  if (n == total) return true;
  for (asio::const_buffer& b : bufs) {  // what went out, skipped
    const std::size_t skip = std::min(n, b.size());
    b += skip;
    n -= skip;
  }
  return false;
}

template <class Socket>
template <std::size_t N>
asio::awaitable<void> Connection<Socket>::writeRest(std::array<asio::const_buffer, N> bufs) {
  error_code ec;
  co_await asio::async_write(sock_, bufs, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    writeError_ = ec;
    markGone();
  }
}

template <class Socket>
template <std::size_t N>
asio::awaitable<error_code> Connection<Socket>::writeAll(std::array<asio::const_buffer, N> bufs) {
  if (!writeNow(bufs)) co_await writeRest(bufs);
  co_return writeError_;
}

template void Connection<TcpSocket>::WriteHeader(int);
template void Connection<LocalSocket>::WriteHeader(int);
template asio::awaitable<error_code> Connection<TcpSocket>::Write(std::string_view);
template asio::awaitable<error_code> Connection<LocalSocket>::Write(std::string_view);
template Connection<TcpSocket>::Ending Connection<TcpSocket>::finishResponse(
    std::array<asio::const_buffer, 5>&);
template Connection<LocalSocket>::Ending Connection<LocalSocket>::finishResponse(
    std::array<asio::const_buffer, 5>&);
template std::array<asio::const_buffer, 5> Connection<TcpSocket>::headWrite(std::string_view, char*,
                                                                            bool&);
template std::array<asio::const_buffer, 5> Connection<LocalSocket>::headWrite(std::string_view,
                                                                              char*, bool&);
template asio::awaitable<error_code> Connection<TcpSocket>::sendBody(std::string_view);
template asio::awaitable<error_code> Connection<LocalSocket>::sendBody(std::string_view);
template asio::awaitable<error_code> Connection<TcpSocket>::writeAll<1>(
    std::array<asio::const_buffer, 1>);
template asio::awaitable<error_code> Connection<LocalSocket>::writeAll<1>(
    std::array<asio::const_buffer, 1>);
template asio::awaitable<error_code> Connection<TcpSocket>::writeAll<3>(
    std::array<asio::const_buffer, 3>);
template asio::awaitable<error_code> Connection<LocalSocket>::writeAll<3>(
    std::array<asio::const_buffer, 3>);
template asio::awaitable<error_code> Connection<TcpSocket>::writeAll<5>(
    std::array<asio::const_buffer, 5>);
template asio::awaitable<error_code> Connection<LocalSocket>::writeAll<5>(
    std::array<asio::const_buffer, 5>);

template bool Connection<TcpSocket>::writeNow<1>(std::array<asio::const_buffer, 1>&);
template asio::awaitable<void> Connection<TcpSocket>::writeRest<1>(
    std::array<asio::const_buffer, 1>);
template bool Connection<LocalSocket>::writeNow<1>(std::array<asio::const_buffer, 1>&);
template asio::awaitable<void> Connection<LocalSocket>::writeRest<1>(
    std::array<asio::const_buffer, 1>);
template bool Connection<TcpSocket>::writeNow<3>(std::array<asio::const_buffer, 3>&);
template asio::awaitable<void> Connection<TcpSocket>::writeRest<3>(
    std::array<asio::const_buffer, 3>);
template bool Connection<LocalSocket>::writeNow<3>(std::array<asio::const_buffer, 3>&);
template asio::awaitable<void> Connection<LocalSocket>::writeRest<3>(
    std::array<asio::const_buffer, 3>);
template bool Connection<TcpSocket>::writeNow<5>(std::array<asio::const_buffer, 5>&);
template asio::awaitable<void> Connection<TcpSocket>::writeRest<5>(
    std::array<asio::const_buffer, 5>);
template bool Connection<LocalSocket>::writeNow<5>(std::array<asio::const_buffer, 5>&);
template asio::awaitable<void> Connection<LocalSocket>::writeRest<5>(
    std::array<asio::const_buffer, 5>);

}  // namespace http::detail
