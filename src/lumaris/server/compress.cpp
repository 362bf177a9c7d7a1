#include <lumaris/server/compress.h>

#include <exception>
#include <optional>
#include <utility>

#include <lumaris/server/compress-encoder.h>
#include <lumaris/server/compress-writer.h>
#include <lumaris/strings/ascii.h>

namespace server {

namespace {

namespace asio = boost::asio;

// ASCII case-insensitive search for a lower-case needle.
bool containsFolded(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size()) {
      if (strings::LowerAscii(haystack[i + j]) != needle[j]) break;
      ++j;
    }
    if (j == needle.size()) return true;
  }
  return false;
}

// The first of gzip and deflate that some comma-separated piece of the header value contains.
// Quality values are not read; since neither name holds a comma, looking through the whole
// value finds what looking through each piece would.
std::optional<Encoding> chooseEncoding(std::string_view acceptEncoding) {
  if (acceptEncoding.empty()) return std::nullopt;  // offers nothing: no names to look for
  for (Encoding e : {Encoding::kGzip, Encoding::kDeflate}) {
    if (containsFolded(acceptEncoding, EncodingName(e))) return e;
  }
  return std::nullopt;
}

struct Pools {
  EncoderPool* gzip;
  EncoderPool* deflate;
  EncoderPool* smallGzip;
  EncoderPool* smallDeflate;
};

// The request's answer through a compressing writer with an encoder of the chosen encoding.
asio::awaitable<void> serveCompressed(Pools pools, Encoding encoding, http::Next next,
                                      http::ResponseWriter& w, http::Request& r) {
  const bool gzip = encoding == Encoding::kGzip;
  EncoderPool::Lease lease = (gzip ? pools.gzip : pools.deflate)->Take();
  CompressingWriter writer(w, *lease.Get(), gzip ? pools.smallGzip : pools.smallDeflate);
  std::exception_ptr failure;
  try {
    co_await next(writer, r);
  } catch (...) {
    failure = std::current_exception();
  }
  next.Returned(r);
  if (failure) {
    // The stream is still ended, but the original failure is what the server must see.
    try {
      co_await writer.Close();
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  co_await writer.Close();
}

}  // namespace

http::Stage compressMiddleware(int level) {
  Pools pools{&EncoderPool::For(Encoding::kGzip, level),
              &EncoderPool::For(Encoding::kDeflate, level),
              &EncoderPool::For(Encoding::kGzip, level, EncoderSize::kSmall),
              &EncoderPool::For(Encoding::kDeflate, level, EncoderSize::kSmall)};
  return http::Stage([pools](http::ResponseWriter& w, http::Request& r, http::Next next) {
    // Only the first Accept-Encoding line counts. With no encoding chosen the writer would pass
    // everything unchanged, so the request goes on without one (and without a frame).
    std::optional<Encoding> encoding = chooseEncoding(r.header.Get("Accept-Encoding"));
    if (!encoding) return next(w, r);
    return serveCompressed(pools, *encoding, next, w, r);
  });
}

}  // namespace server
