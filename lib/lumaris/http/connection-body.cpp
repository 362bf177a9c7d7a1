// The body of a connection's request: read as the handler asks for it, and what the handler left
// unread read away after its answer.
#include <lumaris/http/connection-state.h>

#include <boost/asio/error.hpp>

#include <span>

#include <lumaris/http/input-buffer.h>

namespace http::detail {

namespace {

// How much of a body the handler left unread is read away to keep the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;

// Where what is read away goes: a pool block rather than an array in the frame, which would
// make the frame too large for the frame pool.
class Sink {
 public:
  Sink() = default;
  ~Sink() { BlockPool::Free(data_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  std::span<char> Bytes() { return {data_, kReadBlock}; }

 private:
  char* data_ = BlockPool::Acquire();
};

}  // namespace

template <class Socket>
asio::awaitable<std::size_t> Connection<Socket>::ReadBody(std::span<char> buffer, error_code& ec) {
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
    if (error_code w =
            co_await writeAll(std::array{asio::const_buffer(kContinue.data(), kContinue.size())})) {
      ec = bodyError_ = w;
      co_return 0;
    }
  }
  for (;;) {
    RequestReader::BodyPart part = reader_.ReadBody(buffer);
    switch (part.state) {
      case RequestReader::Body::kBytes: co_return part.size;
      case RequestReader::Body::kEnd: ec = asio::error::eof; co_return 0;
      case RequestReader::Body::kMalformed: ec = bodyError_ = part.error; co_return part.size;
      case RequestReader::Body::kIncomplete: break;
    }
    error_code re;
    co_await readMore(ReadMode::kRest, re);
    if (re) {
      // The client ended or broke the connection inside the body.
      markGone();
      ec = bodyError_ = (re == asio::error::eof ? error_code(asio::error::connection_reset) : re);
      co_return 0;
    }
  }
}

// Reads away what is left of the body, up to a bound; beyond it, or at a fault in its framing,
// the connection closes. Only called while the body is not done.
template <class Socket>
asio::awaitable<void> Connection<Socket>::finishBody() {
  if (expectContinue_ || bodyError_) {
    // The client waits for our word before it sends the body, or the body is broken.
    head_.close = true;
    co_return;
  }
  std::size_t drained = 0;
  Sink sink;
  while (!reader_.BodyDone() && drained <= kDrainLimit) {
    error_code ec;
    std::size_t n = co_await ReadBody(sink.Bytes(), ec);
    drained += n;
    if (ec && ec != asio::error::eof) break;
  }
  if (!reader_.BodyDone()) head_.close = true;
}

template asio::awaitable<std::size_t> Connection<TcpSocket>::ReadBody(std::span<char>, error_code&);
template asio::awaitable<std::size_t> Connection<LocalSocket>::ReadBody(std::span<char>,
                                                                        error_code&);
template asio::awaitable<void> Connection<TcpSocket>::finishBody();
template asio::awaitable<void> Connection<LocalSocket>::finishBody();

}  // namespace http::detail
