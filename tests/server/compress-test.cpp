#include <lumaris/server/compress.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <lumaris/server/compress-encoder.h>
#include <lumaris/server/compress-writer.h>
#include "tests/support/inflate.h"
#include "tests/support/param-name.h"
#include "tests/support/recorder.h"

namespace server {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testsupport::Recorder;

enum class Wire { kNone, kGzip, kDeflate };

// Inflates a whole stream; fails the test unless it is complete and nothing follows it.
std::string inflateAll(const std::string& data, Wire wire) {
  auto out = testsupport::Inflate(
      data, wire == Wire::kGzip ? testsupport::kGzipWindow : testsupport::kRawDeflateWindow);
  EXPECT_TRUE(out.has_value()) << "the stream is not complete, or bytes follow its end";
  return out.value_or("");
}

// A text body of n bytes that compresses like a page does.
std::string pageText(std::size_t n) {
  std::string s;
  std::mt19937 rng(7);
  const char* words[] = {
      "lumaris ", "profile ", "request ", "<div>", "</div>\n", "handler ", "42 "};
  while (s.size() < n) s += words[rng() % 7];
  s.resize(n);
  return s;
}

// Bytes that do not compress, so the compressed body leaves in several chunks.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(11);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct Answer {
  int status = 200;
  std::optional<std::string> contentType = "text/plain; charset=utf-8";
  std::optional<std::string> contentEncoding;
  std::optional<std::string> vary;
  std::string body = "404 page not found\n";
  bool writeHead = true;      // false: the first Write writes the head
  std::size_t writeSize = 0;  // 0: the body in one write
  bool throwAfterBody = false;
};

// A handler that answers as described, setting Content-Length as a handler that knows it would.
http::Handler answering(Answer a, std::vector<error_code>* writeResults = nullptr) {
  return [a, writeResults](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    if (a.contentType) w.Header().Set("Content-Type", *a.contentType);
    if (a.contentEncoding) w.Header().Set("Content-Encoding", *a.contentEncoding);
    if (a.vary) w.Header().Set("Vary", *a.vary);
    w.Header().Set("Content-Length", std::to_string(a.body.size()));
    if (a.writeHead) w.WriteHeader(a.status);
    std::string_view rest = a.body;
    std::size_t step = a.writeSize == 0 ? rest.size() : a.writeSize;
    while (!rest.empty()) {
      error_code ec = co_await w.Write(rest.substr(0, step));
      if (writeResults != nullptr) writeResults->push_back(ec);
      rest.remove_prefix(std::min(step, rest.size()));
    }
    if (a.throwAfterBody) throw std::runtime_error("handler failed");
  };
}

http::Request requestWith(std::vector<std::string> acceptEncodings) {
  http::Request r;
  r.method = "GET";
  r.target = r.rawPath = r.path = "/x";
  for (const auto& v : acceptEncodings) r.header.Add("Accept-Encoding", v);
  return r;
}

// Runs one request through a level-5 stage in front of handler.
void serveOne(Recorder& w, http::Request r, http::Handler handler) {
  http::Handler stage = compressMiddleware(5)(std::move(handler));
  testsupport::RunToEnd([&]() -> asio::awaitable<void> { co_await stage(w, r); }());
}

std::string_view wireName(Wire wire) {
  return wire == Wire::kGzip ? "gzip" : wire == Wire::kDeflate ? "deflate" : "";
}

// Checks the headers and body the client gets for a response that is or is not compressed.
void expectAnswer(const Recorder& w, const Answer& a, Wire wire) {
  ASSERT_TRUE(w.headWritten()) << "no head was written";
  EXPECT_EQ(w.status(), a.status);
  const http::Headers& h = w.head();
  if (wire == Wire::kNone) {
    EXPECT_EQ(h.Has("Content-Encoding"), a.contentEncoding.has_value());
    EXPECT_EQ(h.Get("Content-Encoding"), a.contentEncoding.value_or(""));
    EXPECT_EQ(h.Has("Vary"), a.vary.has_value());
    EXPECT_EQ(h.Get("Content-Length"), std::to_string(a.body.size()));
    EXPECT_EQ(w.body(), a.body);
    return;
  }
  EXPECT_EQ(h.Values("Content-Encoding"), std::vector<std::string_view>{wireName(wire)});
  EXPECT_EQ(h.Values("Vary"), std::vector<std::string_view>{"Accept-Encoding"});
  EXPECT_FALSE(h.Has("Content-Length"));
  EXPECT_EQ(inflateAll(w.body(), wire), a.body);
}

struct EncodingCase {
  const char* name;
  std::vector<std::string> acceptEncoding;  // one entry per header line
  Wire wire;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class AcceptEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

// Every Accept-Encoding against every content type: compressed exactly when an encoding is
// chosen and the media type before ";" is listed, byte for byte.
TEST_P(AcceptEncodingTest, ChoosesTheEncodingAndCompressesOnlyListedTypes) {
  const EncodingCase& c = GetParam();
  const char* listed[] = {"text/html",
                          "text/css",
                          "text/plain",
                          "text/javascript",
                          "application/javascript",
                          "application/x-javascript",
                          "application/json",
                          "application/atom+xml",
                          "application/rss+xml",
                          "image/svg+xml"};
  struct TypeCase {
    std::optional<std::string> contentType;
    bool compressible;
  };
  std::vector<TypeCase> types;
  for (const char* t : listed) {
    types.push_back({t, true});
    types.push_back({std::string(t) + "; charset=utf-8", true});
    types.push_back({std::string(t) + ";charset=utf-8", true});
    types.push_back({std::string(t) + " ;charset=utf-8", false});
  }
  types.insert(types.end(),
               {{"Text/HTML", false},
                {"TEXT/PLAIN; charset=utf-8", false},
                {" text/html", false},
                {"text/htmlx", false},
                {"text/", false},
                {"application/octet-stream", false},
                {"", false},
                {std::nullopt, false}});
  for (const auto& t : types) {
    SCOPED_TRACE("Content-Type: " + t.contentType.value_or("(none)"));
    Answer a;
    a.status = 404;
    a.contentType = t.contentType;
    Recorder w;
    serveOne(w, requestWith(c.acceptEncoding), answering(a));
    expectAnswer(w, a, t.compressible ? c.wire : Wire::kNone);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, AcceptEncodingTest,
    ::testing::Values(
        EncodingCase{"gzip", {"gzip"}, Wire::kGzip},
        EncodingCase{"deflate", {"deflate"}, Wire::kDeflate},
        EncodingCase{"upper_case", {"GZIP"}, Wire::kGzip},
        EncodingCase{"mixed_case_deflate", {"Deflate"}, Wire::kDeflate},
        EncodingCase{"quality_zero", {"gzip;q=0"}, Wire::kGzip},
        EncodingCase{"x_gzip", {"x-gzip"}, Wire::kGzip},
        EncodingCase{"gzip_and_deflate", {"gzip, deflate"}, Wire::kGzip},
        EncodingCase{"gzip_preferred_over_earlier_deflate", {"deflate, gzip"}, Wire::kGzip},
        EncodingCase{"deflate_among_others", {"br;q=1.0, deflate;q=0.5"}, Wire::kDeflate},
        EncodingCase{"br", {"br"}, Wire::kNone}, EncodingCase{"star", {"*"}, Wire::kNone},
        EncodingCase{"identity", {"identity"}, Wire::kNone},
        EncodingCase{"empty", {""}, Wire::kNone}, EncodingCase{"missing", {}, Wire::kNone},
        EncodingCase{"only_first_line_counts", {"br", "gzip"}, Wire::kNone},
        EncodingCase{"first_line_wins", {"deflate", "gzip"}, Wire::kDeflate}),
    testsupport::ByName());

// Both the held-back path and the streaming path write the same member header and trailer.
TEST(CompressTest, GzipMemberHeaderHasNoNameNoTimeAndUnknownSystem) {
  for (const std::string& text : {std::string("404 page not found\n"), pageText(5000)}) {
    SCOPED_TRACE(text.size());
    Answer a;
    a.body = text;
    Recorder w;
    serveOne(w, requestWith({"gzip"}), answering(a));
    const unsigned char expected[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
    ASSERT_GE(w.body().size(), sizeof expected + 8);
    EXPECT_EQ(w.body().substr(0, sizeof expected),
              std::string(reinterpret_cast<const char*>(expected), sizeof expected));
    // RFC 1952 trailer: CRC-32 and the length, both little-endian.
    auto le32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(w.body()[at + k]);
      return v;
    };
    std::size_t n = w.body().size();
    EXPECT_EQ(
        le32(n - 8),
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    EXPECT_EQ(le32(n - 4), text.size());
  }
}

TEST(CompressTest, DeflateIsRawWithoutZlibWrapper) {
  Recorder w;
  serveOne(w, requestWith({"deflate"}), answering(Answer{}));
  EXPECT_EQ(inflateAll(w.body(), Wire::kDeflate), "404 page not found\n");
  // A zlib-wrapped stream would begin with a header whose first two bytes are a multiple of 31.
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 15), Z_OK);
  std::string copy = w.body();
  char out[256];
  z.next_in = reinterpret_cast<Bytef*>(copy.data());
  z.avail_in = static_cast<uInt>(copy.size());
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = sizeof out;
  EXPECT_EQ(inflate(&z, Z_NO_FLUSH), Z_DATA_ERROR);
  inflateEnd(&z);
}

struct BodyCase {
  const char* name;
  Answer answer;
};

// Bodies of every shape end as one complete stream that gives the original back.
TEST(CompressTest, BodiesOfEveryShapeRoundTrip) {
  auto answer = [](std::string body, std::size_t writeSize, bool writeHead, int status) {
    Answer a;
    a.body = std::move(body);
    a.writeSize = writeSize;
    a.writeHead = writeHead;
    a.status = status;
    a.contentType = "text/html; charset=utf-8";
    return a;
  };
  const BodyCase cases[] = {
      {"empty body after an explicit head", answer("", 0, true, 200)},
      {"empty body with a 404", answer("", 0, true, 404)},
      {"implicit 200 at the first write", answer("hello", 0, false, 200)},
      {"one byte", answer("x", 0, true, 201)},
      {"largest held-back body", answer(pageText(kSmallBody), 0, true, 200)},
      {"largest held-back body in one-byte writes", answer(pageText(kSmallBody), 1, true, 200)},
      {"one byte over the held-back size", answer(pageText(kSmallBody + 1), 0, true, 200)},
      {"held-back size crossed by the second write",
       answer(pageText(kSmallBody + 100), 306, true, 200)},
      {"incompressible held-back body", answer(noise(kSmallBody), 0, true, 200)},
      {"page in one write", answer(pageText(4096), 0, true, 200)},
      {"page in one-byte writes", answer(pageText(3000), 1, true, 200)},
      {"large page in uneven writes", answer(pageText(1 << 20), 7777, true, 200)},
      {"incompressible in one write", answer(noise(200000), 0, true, 200)},
      {"incompressible in small writes", answer(noise(100000), 1000, true, 500)},
  };
  for (Wire wire : {Wire::kGzip, Wire::kDeflate}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(wireName(wire)));
      Recorder w;
      serveOne(w, requestWith({std::string(wireName(wire))}), answering(c.answer));
      expectAnswer(w, c.answer, wire);
    }
  }
}

TEST(CompressTest, ExistingContentEncodingPassesThroughUnchanged) {
  Answer a;
  a.contentType = "text/html";
  a.contentEncoding = "br";
  a.body = "already encoded bytes";
  Recorder w;
  serveOne(w, requestWith({"gzip, deflate"}), answering(a));
  expectAnswer(w, a, Wire::kNone);
}

TEST(CompressTest, EmptyContentEncodingDoesNotStopCompression) {
  Answer a;
  a.contentType = "text/html";
  a.contentEncoding = "";
  Recorder w;
  serveOne(w, requestWith({"gzip"}), answering(a));
  expectAnswer(w, a, Wire::kGzip);
}

TEST(CompressTest, VaryIsReplacedOnlyWhenCompressing) {
  struct Case {
    const char* contentType;
    std::vector<std::string_view> vary;
  };
  const Case cases[] = {{"text/plain", {"Accept-Encoding"}},
                        {"application/octet-stream", {"Origin"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    Answer a;
    a.contentType = c.contentType;
    a.vary = "Origin";
    Recorder w;
    serveOne(w, requestWith({"gzip"}), answering(a));
    ASSERT_TRUE(w.headWritten());
    EXPECT_EQ(w.head().Values("Vary"), c.vary);
  }
}

TEST(CompressTest, DecisionIsTakenAtTheFirstHeadOnly) {
  Recorder w;
  serveOne(w,
           requestWith({"gzip"}),
           [](http::ResponseWriter& rw, http::Request&) -> asio::awaitable<void> {
             rw.WriteHeader(202);  // no content type yet: not compressed
             rw.Header().Set("Content-Type", "text/html");
             rw.WriteHeader(500);
             co_await rw.Write("<p>plain</p>");
           });
  EXPECT_EQ(w.statuses(), (std::vector<int>{202, 500}));
  EXPECT_FALSE(w.Header().Has("Content-Encoding"));
  EXPECT_EQ(w.body(), "<p>plain</p>");
}

TEST(CompressTest, EmptyWritesAddNothingToTheStream) {
  for (const char* offer : {"gzip", "deflate"}) {
    SCOPED_TRACE(offer);
    Recorder w;
    serveOne(w,
             requestWith({offer}),
             [](http::ResponseWriter& rw, http::Request&) -> asio::awaitable<void> {
               rw.Header().Set("Content-Type", "text/css");
               co_await rw.Write(std::string_view{});
               co_await rw.Write("a{}");
               co_await rw.Write(std::string_view{});
             });
    EXPECT_EQ(w.statuses(), std::vector<int>{200});
    EXPECT_EQ(inflateAll(w.body(), offer[0] == 'g' ? Wire::kGzip : Wire::kDeflate), "a{}");
  }
}

TEST(CompressTest, NothingIsWrittenWhenTheHandlerWritesNothing) {
  Recorder w;
  serveOne(w,
           requestWith({"gzip"}),
           [](http::ResponseWriter& rw, http::Request&) -> asio::awaitable<void> {
             rw.Header().Set("Content-Type", "text/html");
             co_return;
           });
  EXPECT_TRUE(w.statuses().empty());
  EXPECT_FALSE(w.Header().Has("Content-Encoding"));
  EXPECT_EQ(w.writes(), 0);
}

TEST(CompressTest, RejectsLevelsOutsideOneToNine) {
  for (int level : {-1, 0, 10}) {
    EXPECT_THROW(compressMiddleware(level), std::invalid_argument) << level;
  }
  for (int level : {1, 9}) {
    EXPECT_NO_THROW(compressMiddleware(level)) << level;
  }
}

// Pool behaviour is observed on a thread of its own, whose free lists start empty, so every
// response after the first of its kind is compressed by an encoder that came back.
template <class F>
void onFreshThread(F f) {
  std::thread t(f);
  t.join();
}

Encoding encodingOf(Wire wire) {
  return wire == Wire::kGzip ? Encoding::kGzip : Encoding::kDeflate;
}

// Responses of every size in a row, each offer in turn: full and small encoders are reused
// across encodings and sizes, and each response is one complete stream of its own body.
TEST(CompressPoolTest, ManyResponsesInARowEachInflateToTheirBody) {
  onFreshThread([] {
    const std::size_t sizes[] = {1000, 0, 19, kSmallBody, kSmallBody + 1, 70000, 7};
    for (int round = 0; round < 3; ++round) {
      for (std::size_t size : sizes) {
        for (const char* offer : {"gzip", "deflate", "br"}) {
          SCOPED_TRACE(std::string(offer) + " " + std::to_string(size) + " round " +
                       std::to_string(round));
          Answer a;
          a.body = pageText(size + static_cast<std::size_t>(round));
          Recorder w;
          serveOne(w, requestWith({offer}), answering(a));
          expectAnswer(w,
                       a,
                       offer[0] == 'g'   ? Wire::kGzip
                       : offer[0] == 'd' ? Wire::kDeflate
                                         : Wire::kNone);
        }
      }
    }
  });
}

// A client gone when a small body leaves: ignored, and the small encoder's next stream is whole.
TEST(CompressPoolTest, ClientGoneWithASmallBodyLeavesTheNextStreamWhole) {
  for (Wire wire : {Wire::kGzip, Wire::kDeflate}) {
    SCOPED_TRACE(std::string(wireName(wire)));
    onFreshThread([wire] {
      Answer a;
      a.body = pageText(300);
      for (int i = 0; i < 3; ++i) {
        Recorder failing;
        failing.failFromWrite = 1;
        EXPECT_NO_THROW(
            serveOne(failing, requestWith({std::string(wireName(wire))}), answering(a)));
        EXPECT_EQ(failing.writes(), 1);
        Recorder w;
        serveOne(w, requestWith({std::string(wireName(wire))}), answering(a));
        expectAnswer(w, a, wire);
      }
    });
  }
}

// More leases at once than a thread keeps idle: each is a stream of its own while they
// interleave, and so is each after they all came back and were taken again.
TEST(CompressPoolTest, MoreLeasesAtOnceThanThePoolKeepsAreEachTheirOwnStream) {
  for (Wire wire : {Wire::kGzip, Wire::kDeflate}) {
    SCOPED_TRACE(std::string(wireName(wire)));
    onFreshThread([wire] {
      EncoderPool& pool = EncoderPool::For(encodingOf(wire), 5);
      const std::size_t count = EncoderPool::kMaxIdlePerThread + 5;
      for (int round = 0; round < 2; ++round) {
        std::vector<EncoderPool::Lease> held;
        std::vector<std::string> texts, outs(count);
        for (std::size_t i = 0; i < count; ++i) {
          held.push_back(pool.Take());
          texts.push_back(std::to_string(i) + pageText(3000 * (i + 1)));
        }
        // A slice of every stream in turn, so no encoder finishes before the others started.
        for (std::size_t at = 0; at < texts.back().size(); at += 1000) {
          for (std::size_t i = 0; i < count; ++i) {
            if (at >= texts[i].size()) continue;
            std::string_view in = std::string_view(texts[i]).substr(at, 1000);
            while (!in.empty()) outs[i].append(held[i].Get()->Compress(in));
          }
        }
        for (std::size_t i = 0; i < count; ++i) {
          for (bool done = false; !done;) outs[i].append(held[i].Get()->Finish(done));
          EXPECT_EQ(inflateAll(outs[i], wire), texts[i]) << "lease " << i << " round " << round;
        }
      }
    });
  }
}

// A lease that ends while its thread is being torn down, after the thread's free lists are
// gone, frees its encoder instead of putting it on a destroyed list.
TEST(CompressPoolTest, LeaseEndingAfterTheThreadsFreeListsIsFreed) {
  onFreshThread([] {
    struct Holder {
      EncoderPool::Lease lease;
    };
    // Made before the free lists of this thread, so destroyed after them.
    thread_local Holder holder;
    holder.lease = EncoderPool::For(Encoding::kGzip, 5).Take();
    EXPECT_TRUE(holder.lease);
  });
}

// A client that goes away mid-body ends that request only; the encoder it leaves half-way
// through a stream comes back clean, so the next response on it is a complete stream.
TEST(CompressPoolTest, ClientGoneMidBodyEndsTheRequestAndTheEncoderComesBackClean) {
  for (Wire wire : {Wire::kGzip, Wire::kDeflate}) {
    SCOPED_TRACE(std::string(wireName(wire)));
    onFreshThread([wire] {
      Answer big;
      big.body = noise(300000);
      big.writeSize = 10000;
      std::vector<error_code> results;
      Recorder failing;
      failing.failFromWrite = 2;
      EXPECT_NO_THROW(
          serveOne(failing, requestWith({std::string(wireName(wire))}), answering(big, &results)));
      ASSERT_FALSE(results.empty());
      EXPECT_FALSE(results.front()) << "the first write went out or stayed in the encoder";
      EXPECT_EQ(results.back(), asio::error::broken_pipe)
          << "the handler learns the client is gone";
      EXPECT_EQ(failing.writes(), 2)
          << "nothing is sent after the failure, the stream end included";

      Answer next;
      next.body = pageText(5000);
      Recorder w;
      serveOne(w, requestWith({std::string(wireName(wire))}), answering(next));
      expectAnswer(w, next, wire);
    });
  }
}

TEST(CompressPoolTest, HandlerFailurePassesOnAndTheNextResponseIsWhole) {
  onFreshThread([] {
    Answer failingAnswer;
    failingAnswer.body = pageText(40000);
    failingAnswer.throwAfterBody = true;
    Recorder w1;
    EXPECT_THROW(serveOne(w1, requestWith({"gzip"}), answering(failingAnswer)), std::runtime_error);

    Answer a;
    Recorder w2;
    serveOne(w2, requestWith({"gzip"}), answering(a));
    expectAnswer(w2, a, Wire::kGzip);
  });
}

// Many threads share one stage and its pools; every response is its own complete stream.
TEST(CompressPoolTest, ConcurrentRequestsEachGetTheirOwnStream) {
  http::Handler stage =
      compressMiddleware(5)([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        w.Header().Set("Content-Type", "text/plain");
        co_await w.Write(r.path);
        co_await w.Write(pageText(20000));
      });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stage, t] {
      asio::io_context io;
      std::vector<Recorder> writers(50);
      std::vector<http::Request> requests;
      for (int i = 0; i < 50; ++i) {
        requests.push_back(requestWith({i % 2 == 0 ? "gzip" : "deflate"}));
        requests.back().path = "/" + std::to_string(t) + "/" + std::to_string(i);
      }
      // All fifty are in flight at once on this thread, interleaving at every write.
      for (int i = 0; i < 50; ++i) {
        asio::co_spawn(io, stage(writers[i], requests[i]), [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
      }
      io.run();
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(inflateAll(writers[i].body(), i % 2 == 0 ? Wire::kGzip : Wire::kDeflate),
                  requests[i].path + pageText(20000));
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(CompressEncoderTest, ResetMidStreamStartsAFreshStream) {
  using Kind = std::pair<Encoding, EncoderSize>;
  const Kind kinds[] = {{Encoding::kGzip, EncoderSize::kFull},
                        {Encoding::kDeflate, EncoderSize::kFull},
                        {Encoding::kGzip, EncoderSize::kSmall},
                        {Encoding::kDeflate, EncoderSize::kSmall}};
  for (auto [e, size] : kinds) {
    Encoder encoder(e, 5, size);
    std::string_view first = "the first response, never finished";
    while (!first.empty()) ASSERT_TRUE(encoder.Compress(first).empty());
    encoder.Reset();
    std::string out;
    std::string text = pageText(70000);
    std::string_view in = text;
    while (!in.empty()) out.append(encoder.Compress(in));
    for (bool done = false; !done;) out.append(encoder.Finish(done));
    EXPECT_EQ(inflateAll(out, e == Encoding::kGzip ? Wire::kGzip : Wire::kDeflate), text);
  }
}

}  // namespace
}  // namespace server
