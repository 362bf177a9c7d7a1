/*
 * Decides at the first WriteHeader whether the body is compressed, and sends it on accordingly. A
 * compressed body is first collected in held_; once a write no longer fits, the held bytes and all
 * later ones go through encoder_. Close picks the encoder for a body still held, then drains it.
 * The first inner write error is kept in failure_ and stops further output.
 */
#include <lumaris/server/compress-writer.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace server {

namespace {

constexpr std::string_view kCompressibleTypes[] = {
    "text/html",
    "text/css",
    "text/plain",
    "text/javascript",
    "application/javascript",
    "application/x-javascript",
    "application/json",
    "application/atom+xml",
    "application/rss+xml",
    "image/svg+xml",
};

bool hasContentEncoding(const http::Headers& headers) {
  const auto& fields = headers.Fields();
  return std::any_of(fields.begin(), fields.end(), [](const http::Headers::Field& f) {
    return !f.value.empty() && http::EqualFold(f.name, "Content-Encoding");
  });
}

}  // namespace

bool IsCompressibleType(std::string_view contentType) {
  // "text/html; charset=utf-8" is cut to "text/html" and matches; without a ";" find gives npos,
  // so substr keeps the whole value.
  std::string_view mediaType = contentType.substr(0, contentType.find(';'));
  return std::find(std::begin(kCompressibleTypes), std::end(kCompressibleTypes), mediaType) !=
         std::end(kCompressibleTypes);
}

void CompressingWriter::WriteHeader(int status) {
  // Only the first call makes the choice; later ones just pass their status on.
  if (!wroteHeader_) {
    wroteHeader_ = true;
    http::Headers& headers = inner_.Header();
    if (!hasContentEncoding(headers) && IsCompressibleType(headers.Get("Content-Type"))) {
      compressed_ = true;
      static constexpr http::FixedField kGzip("Content-Encoding: gzip\r\n");
      static constexpr http::FixedField kDeflate("Content-Encoding: deflate\r\n");
      headers.Set(encoder_->GetEncoding() == Encoding::kGzip ? kGzip : kDeflate);
      headers.Set(http::FixedField("Vary: Accept-Encoding\r\n"));
      // The length described the uncompressed body and would be wrong for the encoded one.
      headers.Del("Content-Length");
    }
  }
  inner_.WriteHeader(status);
}

boost::asio::awaitable<boost::system::error_code> CompressingWriter::Write(std::string_view bytes) {
  if (!wroteHeader_) WriteHeader(200);
  if (!compressed_) return inner_.Write(bytes);  // as it is, without a frame of this writer's
  return writeCompressed(bytes);
}

boost::asio::awaitable<boost::system::error_code> CompressingWriter::writeCompressed(
    std::string_view bytes) {
  if (failure_) co_return failure_;
  if (bytes.empty()) co_return boost::system::error_code{};
  if (!started_) {
    // With 10 bytes of room left, a 10-byte write is still held, while an 11-byte one starts the
    // encoder.
    if (bytes.size() <= held_.size() - heldSize_) {
      std::memcpy(held_.data() + heldSize_, bytes.data(), bytes.size());
      heldSize_ += bytes.size();
      co_return boost::system::error_code{};
    }
    started_ = true;
    // The held bytes must go in before the current ones to keep the body in order.
    if (auto ec = co_await compress(*encoder_, {held_.data(), heldSize_})) co_return ec;
  }
  co_return co_await compress(*encoder_, bytes);
}

boost::asio::awaitable<boost::system::error_code> CompressingWriter::compress(
    Encoder& encoder, std::string_view bytes) {
  while (!bytes.empty()) {
    std::string_view chunk = encoder.Compress(bytes);
    // No chunk is ready to send; the encoder keeps its input until more arrives or Finish is
    // called.
    if (chunk.empty()) break;
    if (auto ec = co_await inner_.Write(chunk)) {
      failure_ = ec;
      co_return ec;
    }
  }
  co_return boost::system::error_code{};
}

boost::asio::awaitable<void> CompressingWriter::Close() {
  if (!compressed_ || closed_ || failure_) co_return;
  // Set before the first suspension, so a second Close cannot end the stream twice.
  closed_ = true;
  Encoder* encoder = encoder_;
  // Declared out here so that the small encoder stays on loan until the Finish loop is through.
  EncoderPool::Lease small;
  if (!started_) {
    // The whole body is held: a small encoder does it for a fraction of a full one's reset.
    if (small_ != nullptr) {
      small = small_->Take();
      encoder = small.Get();
    }
    if (co_await compress(*encoder, {held_.data(), heldSize_})) co_return;
  }
  for (bool done = false; !done;) {
    std::string_view chunk = encoder->Finish(done);
    // An empty chunk is not written, but the loop goes on until Finish sets done; a chunk that
    // comes with done is still sent.
    if (chunk.empty()) continue;
    if (auto ec = co_await inner_.Write(chunk)) {
      failure_ = ec;
      co_return;
    }
  }
}

}  // namespace server
