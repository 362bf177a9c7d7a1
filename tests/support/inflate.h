// Decoding compressed bodies in tests: gzip (window bits 16 + 15) or raw DEFLATE (-15).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

inline constexpr int kGzipWindow = 16 + 15;
inline constexpr int kRawDeflateWindow = -15;

// The decoded bytes of one whole stream; nullopt unless the stream is complete and nothing
// follows it.
std::optional<std::string> Inflate(std::string_view data, int windowBits);

}  // namespace testsupport
