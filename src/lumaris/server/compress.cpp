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

asio::awaitable<void> serveCompressed(Pools pools, http::Next next, http::ResponseWriter& w,
                                      http::Request& r) {
  // Only the first Accept-Encoding line counts.
  std::optional<Encoding> encoding = chooseEncoding(r.header.Get("Accept-Encoding"));
  EncoderPool::Lease lease;
  EncoderPool* small = nullptr;
  if (encoding) {
    const bool gzip = *encoding == Encoding::kGzip;
    lease = (gzip ? pools.gzip : pools.deflate)->Take();
    small = gzip ? pools.smallGzip : pools.smallDeflate;
  }

  CompressingWriter writer(w, lease.Get(), small);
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
    return serveCompressed(pools, next, w, r);
  });
}

}  // namespace server
