// The response side of one exchange. WriteHeader only records the head; Write may flush.
// Wrappers (status recorder, compressing writer) implement the same interface around another.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

#include <lumaris/http/headers.h>

namespace http {

namespace asio = boost::asio;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response's header fields; changes after the head is written have no effect.
  virtual Headers& Header() = 0;
  // Records the status; the first call counts, later ones are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (writing the head with 200 first if needed). The error is the client's
  // failure (gone away); a handler may ignore it, later writes fail the same way.
  virtual asio::awaitable<boost::system::error_code> Write(std::string_view bytes) = 0;
};

}  // namespace http
