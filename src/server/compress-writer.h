// The compressing response writer: decides when the head is written whether the body is
// compressed (an encoder is at hand, no Content-Encoding yet, a listed content type), then
// sends the body through the encoder in chunks and ends the stream when closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

#include "lib/http/response-writer.h"
#include "src/server/compress-encoder.h"

namespace server {

// Whether a response of this Content-Type value is compressed: the value cut before its first
// ";" (blanks and letter case kept) is one of the ten compressible media types.
bool IsCompressibleType(std::string_view contentType);

class CompressingWriter final : public http::ResponseWriter {
 public:
  // encoder may be null (the client offered no encoding): then everything passes unchanged.
  // The encoder must be at the start of a fresh stream and outlive the writer's use.
  CompressingWriter(http::ResponseWriter& inner, Encoder* encoder) : inner_(inner), encoder_(encoder) {}

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  boost::asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override;

  // Ends a compressed body: writes what the encoder still holds and the end of the stream.
  // Does nothing for a body that is not compressed. A failing inner writer is ignored here.
  boost::asio::awaitable<void> Close();

  bool Compressed() const { return compressed_; }

 private:
  http::ResponseWriter& inner_;
  Encoder* encoder_;
  bool wroteHeader_ = false;
  bool compressed_ = false;
  bool closed_ = false;
  // The inner writer's failure (the client went away); later writes report it unchanged.
  boost::system::error_code failure_;
};

}  // namespace server
