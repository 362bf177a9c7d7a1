// The compressing response writer: decides when the head is written whether the body is
// compressed (no Content-Encoding yet, a listed content type), then sends the body through the
// encoder in chunks and ends the stream when closed. A body that ends within kSmallBody bytes
// is held back and compressed at close by a small encoder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <string_view>

#include <lumaris/http/response-writer.h>
#include <lumaris/server/compress-encoder.h>

namespace server {

// Whether a response of this Content-Type value is compressed: the value cut before its first
// ";" (blanks and letter case kept) is one of the ten compressible media types.
bool IsCompressibleType(std::string_view contentType);

class CompressingWriter final : public http::ResponseWriter {
 public:
  // The encoder of the encoding the client offered (a request that offers none needs no such
  // writer): at the start of a fresh stream, it must outlive the writer's use. small, when
  // given, is the pool of small encoders of the same encoding and level.
  CompressingWriter(http::ResponseWriter& inner, Encoder& encoder, EncoderPool* small = nullptr)
      : inner_(inner), encoder_(&encoder), small_(small) {}

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  boost::asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override;

  // Ends a compressed body: writes what the encoder still holds and the end of the stream.
  // Does nothing for a body that is not compressed. A failing inner writer is ignored here.
  boost::asio::awaitable<void> Close();

 private:
  // Write for a compressed body: holds the first bytes back until there are enough to compress.
  boost::asio::awaitable<boost::system::error_code> writeCompressed(std::string_view bytes);
  // Compresses bytes with encoder, writing every full chunk through.
  boost::asio::awaitable<boost::system::error_code> compress(Encoder& encoder,
                                                             std::string_view bytes);

  http::ResponseWriter& inner_;
  Encoder* encoder_;
  EncoderPool* small_;
  // The body so far while it fits in kSmallBody bytes; once it does not, it goes to encoder_.
  std::array<char, kSmallBody> held_;
  std::size_t heldSize_ = 0;
  bool started_ = false;
  bool wroteHeader_ = false;
  bool compressed_ = false;
  bool closed_ = false;
  // The inner writer's failure (the client went away); later writes report it unchanged.
  boost::system::error_code failure_;
};

}  // namespace server
