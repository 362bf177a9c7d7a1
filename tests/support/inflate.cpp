/*
 * Decompresses an in-memory zlib stream through a fixed 64 KiB buffer, so the decoded size need
 * not be known beforehand.
 */
#include "tests/support/inflate.h"

#include <zlib.h>

namespace testsupport {

std::optional<std::string> Inflate(std::string_view data, int windowBits) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return std::nullopt;
  std::string in(data);  // zlib's input pointer is not const
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buffer[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  // Truncated input ends the loop with Z_BUF_ERROR instead of Z_STREAM_END.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace testsupport
