// The heads of responses and the framing lines of their bodies, written as text with no socket
// in it: the head of a handler's response, framed as the connection chose, and the server's own
// plain-text refusals.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include <lumaris/http/headers.h>

namespace http::detail {

// The reason phrase of a status ("Not Found"); "status code" for one without a name.
std::string_view StatusText(int status);

// How a response body is delimited: by a Content-Length, in chunks, or by the end of the
// connection.
enum class Framing { kLength, kChunked, kUntilClose };

// What the server writes around a handler's fields.
struct ResponseHead {
  int status = 200;
  Framing framing = Framing::kLength;
  long long length = -1;  // the Content-Length of kLength, when one is known (>= 0)
  bool bodyAllowed = true;
  bool close = false;   // the connection ends after this response
  bool http10 = false;  // the request was HTTP/1.0, which keeps a connection only when told so
};

// The length a handler declared in its Content-Length field; -1 when it gave none or no valid one.
long long DeclaredLength(const Headers& fields);
// Frames a body that outgrew the response buffer: by the declared length, else in chunks, or for
// HTTP/1.0 by the end of the connection.
void FrameStreamed(ResponseHead& head, long long declared);
// Frames a body that is all in the response buffer by its size. A HEAD answer says what the same
// GET would: it keeps the length the handler declared.
void FrameBuffered(ResponseHead& head, long long declared, std::size_t buffered, bool headRequest);

// The most bytes WriteHead writes for a head with these fields.
std::size_t HeadBound(const Headers& fields);

struct WrittenHead {
  std::size_t size;  // of the head written
  bool close;        // the connection ends after the response
};
// Writes the head at out, which has room for HeadBound(fields) bytes: the status line, the
// handler's fields (its framing and connection fields left out, line breaks and NULs in values
// made blanks), a Date unless the handler gave one, then the framing and connection fields. The
// connection ends after the response for head.close, or a "Connection: close" among the fields.
WrittenHead WriteHead(char* out, const ResponseHead& head, const Headers& fields);

// Writes a refusal into out: the head and body of the server's own plain-text answer, after which
// the connection ends.
void WriteRefusal(std::string& out, int status, std::string_view body);

// The longest chunk line: 16 hexadecimal digits and CRLF.
inline constexpr std::size_t kChunkLineSize = 18;
// Writes the line that opens a chunk of size bytes into out; returns its length.
inline std::size_t ChunkLine(char* out, std::size_t size) {
  auto r = std::to_chars(out, out + 16, size, 16);
  r.ptr[0] = '\r';
  r.ptr[1] = '\n';
  return static_cast<std::size_t>(r.ptr + 2 - out);
}
// The chunk that ends a chunked body, with no trailer fields.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace http::detail
