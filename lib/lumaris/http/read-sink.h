// Where a connection's socket reads put their bytes: the seam between the socket read and the
// buffer that the request reader parses from.
#pragma once

#include <cstddef>
#include <span>

namespace http::detail {

// Asked for room only once bytes are there to be read: a connection that waits for its next
// request holds no buffer.
class ReadSink {
 public:
  // Room for the next bytes; empty when there is none.
  virtual std::span<char> Room() = 0;
  // n bytes went into the room last given (0: none, and the room may be given back).
  virtual void Took(std::size_t n) = 0;

 protected:
  ~ReadSink() = default;
};

}  // namespace http::detail
