// The connection's socket read: a read that empties the socket makes the next one wait for new
// data, which must still wake it; an end or reset queued behind the last bytes is still seen;
// full reads, an empty buffer, the end of the stream and cancellation behave as Asio's own read
// does.
#include <lumaris/http/socket-read.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// A sink that is one fixed buffer.
class BufferSink final : public http::detail::ReadSink {
 public:
  explicit BufferSink(std::span<char> room) : room_(room) {}
  std::span<char> Room() override { return room_; }
  void Took(std::size_t) override {}

 private:
  std::span<char> room_;
};

struct Read {
  error_code ec;
  std::string bytes;
};

template <class Socket>
asio::awaitable<Read> readSome(http::detail::SocketReader<Socket>& reader, std::size_t size,
                               http::detail::ReadMode mode = http::detail::ReadMode::kNext) {
  Read r;
  std::string buf(size, '\0');
  BufferSink sink(buf);
  std::size_t n =
      co_await reader.ReadSome(sink, mode, asio::redirect_error(asio::use_awaitable, r.ec));
  r.bytes = buf.substr(0, n);
  co_return r;
}

// Runs body on a fresh context until it ends, for at most 10 s.
template <class Body>
void run(Body body) {
  asio::io_context ctx(1);
  bool finished = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await body(ctx);
        finished = true;
      },
      asio::detached);
  ctx.run_for(10s);
  EXPECT_TRUE(finished) << "a read never completed";
}

asio::awaitable<void> after(asio::io_context& ctx, std::chrono::milliseconds delay) {
  asio::steady_timer t(ctx, delay);
  co_await t.async_wait(asio::use_awaitable);
}

// A local pair and a loopback TCP connection: the server reads both kinds of stream.
struct LocalPair {
  using Socket = asio::local::stream_protocol::socket;
  Socket reading, writing;
  explicit LocalPair(asio::io_context& ctx) : reading(ctx), writing(ctx) {
    asio::local::connect_pair(reading, writing);
  }
};
struct TcpPair {
  using Socket = asio::ip::tcp::socket;
  Socket reading, writing;
  explicit TcpPair(asio::io_context& ctx) : reading(ctx), writing(ctx) {
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
    writing.connect(acceptor.local_endpoint());
    acceptor.accept(reading);
  }
};

template <class Pair>
class SocketReadTest : public ::testing::Test {};
using Pairs = ::testing::Types<LocalPair, TcpPair>;
TYPED_TEST_SUITE(SocketReadTest, Pairs);

TYPED_TEST(SocketReadTest, DataArrivingAfterAnEmptyingReadWakesTheNextRead) {
  run([](asio::io_context& ctx) -> asio::awaitable<void> {
    TypeParam pair(ctx);
    pair.reading.non_blocking(true);
    http::detail::SocketReader reader(pair.reading);
    // Each round: a short read empties the socket, the next read has to wait for the write.
    for (int round = 0; round < 50; ++round) {
      std::string piece = "piece " + std::to_string(round);
      asio::write(pair.writing, asio::buffer(piece));
      Read got = co_await readSome(reader, 64);
      EXPECT_FALSE(got.ec);
      EXPECT_EQ(got.bytes, piece);
      std::string next = "late " + std::to_string(round);
      asio::co_spawn(
          ctx,
          [&, next]() -> asio::awaitable<void> {
            co_await after(ctx, std::chrono::milliseconds(round % 3));
            asio::write(pair.writing, asio::buffer(next));
          },
          asio::detached);
      got = co_await readSome(reader, 64);
      EXPECT_FALSE(got.ec);
      EXPECT_EQ(got.bytes, next);
    }
  });
}

TYPED_TEST(SocketReadTest, AFullReadLeavesTheRestForTheNext) {
  run([](asio::io_context& ctx) -> asio::awaitable<void> {
    TypeParam pair(ctx);
    pair.reading.non_blocking(true);
    http::detail::SocketReader reader(pair.reading);
    asio::write(pair.writing, asio::buffer(std::string("abcdefghij")));
    std::string all;
    while (all.size() < 10) {
      Read got = co_await readSome(reader, 4);
      EXPECT_FALSE(got.ec);
      EXPECT_LE(got.bytes.size(), 4u);
      all += got.bytes;
    }
    EXPECT_EQ(all, "abcdefghij");
  });
}

TYPED_TEST(SocketReadTest, EmptyBufferEndAndCancellation) {
  run([](asio::io_context& ctx) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    TypeParam pair(ctx);
    pair.reading.non_blocking(true);
    http::detail::SocketReader reader(pair.reading);

    // No room: done at once, with nothing read.
    Read empty = co_await readSome(reader, 0);
    EXPECT_EQ(empty.ec, asio::error::no_buffer_space);
    EXPECT_EQ(empty.bytes, "");

    // A read that loses a race against a timer is cancelled, and the socket reads on after it.
    auto raced = co_await (readSome(reader, 16) || after(ctx, 20ms));
    EXPECT_EQ(raced.index(), 1u);
    asio::write(pair.writing, asio::buffer(std::string("after")));
    Read got = co_await readSome(reader, 16);
    EXPECT_FALSE(got.ec);
    EXPECT_EQ(got.bytes, "after");

    pair.writing.close();
    Read end = co_await readSome(reader, 16);
    EXPECT_EQ(end.ec, asio::error::eof);
    EXPECT_EQ(end.bytes, "");
  });
}

// The bytes and the end of the stream arrive together while a read waits, as from a client that
// half-closes right after its request: the read after the bytes must see the end, however the
// bytes were cut.
TYPED_TEST(SocketReadTest, AnEndArrivingWithTheBytesIsSeen) {
  for (std::size_t size : {std::size_t{4}, std::size_t{5}, std::size_t{64}}) {
    for (auto mode : {http::detail::ReadMode::kNext, http::detail::ReadMode::kRest}) {
      run([&](asio::io_context& ctx) -> asio::awaitable<void> {
        TypeParam pair(ctx);
        pair.reading.non_blocking(true);
        http::detail::SocketReader reader(pair.reading);
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
              co_await after(ctx, 10ms);
              asio::write(pair.writing, asio::buffer(std::string("hello")));
              pair.writing.shutdown(TypeParam::Socket::shutdown_send);
            },
            asio::detached);
        std::string all;
        Read got;
        for (int i = 0; i < 4 && !got.ec; ++i) {
          got = co_await readSome(reader, size, mode);
          all += got.bytes;
        }
        EXPECT_EQ(all, "hello");
        EXPECT_EQ(got.ec, asio::error::eof) << "read size " << size;
      });
    }
  }
}

// A reset that came with the last bytes, while a read waited: the read of the rest of the message
// meets it.
TEST(SocketReadResetTest, AResetArrivingWithTheBytesEndsTheRestOfTheMessage) {
  run([](asio::io_context& ctx) -> asio::awaitable<void> {
    TcpPair pair(ctx);
    pair.reading.non_blocking(true);
    http::detail::SocketReader reader(pair.reading);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await after(ctx, 10ms);
          asio::write(pair.writing, asio::buffer(std::string("GET /pi")));
          pair.writing.set_option(asio::socket_base::linger(true, 0));
          pair.writing.close();
        },
        asio::detached);
    Read got = co_await readSome(reader, 64, http::detail::ReadMode::kNext);
    EXPECT_EQ(got.bytes, "GET /pi");
    got = co_await readSome(reader, 64, http::detail::ReadMode::kRest);
    EXPECT_EQ(got.ec, asio::error::connection_reset);
  });
}

}  // namespace
