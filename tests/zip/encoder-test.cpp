/*
 * Checks one-shot gzip output three ways: it inflates back to its input, matches what the
 * streaming encoder yields piece by piece, and is refused for levels out of range.
 */
#include <lumaris/zip/encoder.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/inflate.h"

namespace {

// Text that compresses, long enough to fill the encoder's output buffer several times.
std::string sample(std::size_t size) {
  std::string text;
  // Unsigned wraparound is well defined, so the text is the same on each run: i = 0, 1, 2 give 0,
  // 761, 226.
  for (unsigned i = 0; text.size() < size; ++i)
    text += "line " + std::to_string(i * 2654435761u % 1000) + "\n";
  text.resize(size);
  return text;
}

TEST(ZipGzip, OneMemberThatInflatesBackWithTheFixedHeader) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string data = sample(size);
    const std::string gz = zip::Gzip(data, 6);
    EXPECT_EQ(testsupport::Inflate(gz, testsupport::kGzipWindow), data);
    // Magic, deflate, no flags, modification time 0, no extra flags, operating system unknown.
    ASSERT_GE(gz.size(), 18u);
    // The explicit length 10 keeps the zero bytes; without it the literal would end after three.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  }
}

TEST(ZipGzip, SameBytesAsTheStreamEncoder) {
  const std::string data = sample(200000);
  zip::Encoder encoder(zip::Encoding::kGzip, 6);
  std::string streamed;
  for (std::size_t at = 0; at < data.size(); at += 777) {
    // 777 does not divide 200000, so the last piece has 311 bytes.
    std::string_view piece = std::string_view(data).substr(at, 777);
    while (!piece.empty()) streamed += encoder.Compress(piece);
  }
  // Finish may need several calls; it reports the end through done.
  for (bool done = false; !done;) streamed += encoder.Finish(done);
  EXPECT_EQ(zip::Gzip(data, 6), streamed);
}

TEST(ZipGzip, RefusesLevelsOutsideZlibs) {
  // -1 is zlib's request for its default level, yet is refused here.
  for (int level : {0, 10, -1}) EXPECT_THROW(zip::Gzip("x", level), std::invalid_argument) << level;
  EXPECT_NO_THROW(zip::CheckLevel(zip::kMinLevel));
  EXPECT_NO_THROW(zip::CheckLevel(zip::kMaxLevel));
}

}  // namespace
