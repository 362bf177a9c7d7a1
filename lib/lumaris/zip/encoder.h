// Stream encoders on zlib: a gzip member or a raw DEFLATE stream at a time into a reusable output
// buffer, cheap to reset onto a new stream; and a whole text compressed to gzip at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zip {

enum class Encoding { kGzip, kDeflate };

// The full size has the 32 KiB window for bodies of any length. The small size is for a body
// of at most kSmallBody bytes known whole before compressing: its window still spans the body,
// and its tables, which a reset clears, are a few KiB instead of 64.
enum class EncoderSize { kFull, kSmall };
inline constexpr std::size_t kSmallBody = 512;

// zlib's compression levels.
inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 9;
// Throws std::invalid_argument for a level outside kMinLevel to kMaxLevel.
void CheckLevel(int level);

// The content-coding name of encoding: "gzip" or "deflate".
std::string_view EncodingName(Encoding encoding);

// One compression stream at a time into a reusable output buffer. The gzip member carries no
// name, comment or extra field, modification time 0 and operating system 255; the deflate
// stream has no zlib wrapper.
class Encoder {
 public:
  // Throws std::invalid_argument for a level outside 1 to 9, std::bad_alloc when zlib cannot
  // get its memory.
  Encoder(Encoding encoding, int level, EncoderSize size = EncoderSize::kFull);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  Encoding GetEncoding() const { return encoding_; }

  // Takes input into the stream. Returns a full output chunk, which the caller sends before
  // the next call (the rest of input is left in it), or an empty view once input is all taken.
  std::string_view Compress(std::string_view& input);
  // Ends the stream; returns the next chunk of what is left and sets done on the last one.
  std::string_view Finish(bool& done);
  // Starts a fresh stream, whatever state the previous one was left in; cheap when the
  // encoder was not used since the last reset.
  void Reset();

 private:
  struct State;
  Encoding encoding_;
  std::unique_ptr<State> state_;
};

// data as one gzip member (the form of Encoder) at level.
std::string Gzip(std::string_view data, int level);

}  // namespace zip
