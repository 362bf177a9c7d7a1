// The compressing writer on a text page into a writer that discards what it gets: with encoders
// from the pools (a reset per response; the small one for the 19-byte not-found answer) against
// a full encoder built per response, on a 4 KiB page and on that answer; and the whole stage
// beside an uncompressed pass.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <lumaris/server/compress-encoder.h>
#include <lumaris/server/compress-writer.h>
#include <lumaris/server/compress.h>

namespace {

namespace asio = boost::asio;
using server::Encoding;

class DiscardingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override {
    bytes_ += bytes.size();
    co_return boost::system::error_code{};
  }
  std::size_t bytes_ = 0;

 private:
  http::Headers headers_;
};

std::string makePage(std::size_t size) {
  std::string s;
  const char* words[] = {
      "<li class=\"item\">", "profile ", "goroutine ", "heap ", "</li>\n", "allocs ", "42 "};
  for (unsigned i = 0; s.size() < size; i = i * 7 + 3) s += words[i % 7];
  s.resize(size);
  return s;
}

// Runs the benchmark loop inside one coroutine, so each iteration is one response of body.
void runLoop(benchmark::State& state, const std::string& body,
             std::function<asio::awaitable<void>(DiscardingWriter&)> response) {
  asio::io_context io;
  DiscardingWriter sink;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          sink.Header().Clear();
          co_await response(sink);
        }
      },
      asio::detached);
  io.run();
  auto responses = std::max<benchmark::IterationCount>(state.iterations(), 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
  state.counters["out_bytes"] = static_cast<double>(sink.bytes_) / static_cast<double>(responses);
}

asio::awaitable<void> writePage(http::ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  co_await w.Write(body);
}

Encoding encodingArg(const benchmark::State& state) {
  return state.range(0) == 0 ? Encoding::kGzip : Encoding::kDeflate;
}

void BM_WriterPooledEncoder(benchmark::State& state) {
  server::EncoderPool& pool = server::EncoderPool::For(encodingArg(state), 5);
  server::EncoderPool& small =
      server::EncoderPool::For(encodingArg(state), 5, server::EncoderSize::kSmall);
  const std::string body = makePage(static_cast<std::size_t>(state.range(1)));
  runLoop(state, body, [&](DiscardingWriter& sink) -> asio::awaitable<void> {
    server::EncoderPool::Lease lease = pool.Take();
    server::CompressingWriter writer(sink, *lease.Get(), &small);
    co_await writePage(writer, body);
    co_await writer.Close();
  });
}

void BM_WriterFreshEncoder(benchmark::State& state) {
  const Encoding encoding = encodingArg(state);
  const std::string body = makePage(static_cast<std::size_t>(state.range(1)));
  runLoop(state, body, [&](DiscardingWriter& sink) -> asio::awaitable<void> {
    server::Encoder encoder(encoding, 5);
    server::CompressingWriter writer(sink, encoder);
    co_await writePage(writer, body);
    co_await writer.Close();
  });
}

// The whole stage on the 4 KiB page: encoding choice, pool, writer, end of stream; "br" passes
// the page uncompressed.
void BM_Stage(benchmark::State& state) {
  static const std::string body = makePage(4096);
  static const http::Handler stage = server::compressMiddleware(5)(
      [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        co_await writePage(w, body);
      });
  const char* offers[] = {"gzip", "deflate", "br"};
  http::Request request;
  request.header.Set("Accept-Encoding", offers[state.range(0)]);
  runLoop(state, body, [&request](DiscardingWriter& sink) -> asio::awaitable<void> {
    co_await stage(sink, request);
  });
  state.SetLabel(offers[state.range(0)]);
}

BENCHMARK(BM_WriterPooledEncoder)
    ->ArgNames({"deflate", "bytes"})
    ->ArgsProduct({{0, 1}, {4096, 19}});
BENCHMARK(BM_WriterFreshEncoder)->ArgNames({"deflate", "bytes"})->ArgsProduct({{0, 1}, {4096, 19}});
BENCHMARK(BM_Stage)->ArgName("offer")->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
