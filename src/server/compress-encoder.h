// Stream encoders for response compression (a gzip member or a raw DEFLATE stream) and the
// process-wide pools that keep them between responses, so that a response pays for a reset
// instead of building an encoder with its window and hash tables.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace server {

enum class Encoding { kGzip, kDeflate };

// The full size has the 32 KiB window for bodies of any length. The small size is for a body
// of at most kSmallBody bytes known whole before compressing: its window still spans the body,
// and its tables, which a reset clears, are a few KiB instead of 64.
enum class EncoderSize { kFull, kSmall };
inline constexpr std::size_t kSmallBody = 512;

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

// The idle encoders of one encoding, level and size. Each thread keeps its own free list, so taking
// and giving back take no lock; a thread keeps at most kMaxIdlePerThread idle encoders and
// frees the others.
class EncoderPool {
 public:
  // An idle encoder holds about 270 KiB; a worker rarely has more than one compressed response in
  // hand at a time, so a few spare ones cover bursts without pinning much memory.
  static constexpr std::size_t kMaxIdlePerThread = 4;

  // An encoder on loan from a pool; it goes back (reset) when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    Encoder* Get() const { return encoder_.get(); }
    explicit operator bool() const { return encoder_ != nullptr; }

   private:
    friend class EncoderPool;
    Lease(EncoderPool* pool, std::unique_ptr<Encoder> encoder);
    void giveBack();
    EncoderPool* pool_ = nullptr;
    std::unique_ptr<Encoder> encoder_;
  };

  // The process-wide pool of encoding at level; throws std::invalid_argument for a level
  // outside 1 to 9.
  static EncoderPool& For(Encoding encoding, int level, EncoderSize size = EncoderSize::kFull);

  // An idle encoder of this thread's free list, or a new one when the list is empty.
  Lease Take();

 private:
  EncoderPool(Encoding encoding, int level, EncoderSize size, std::size_t slot);
  void giveBack(std::unique_ptr<Encoder> encoder);

  Encoding encoding_;
  int level_;
  EncoderSize size_;
  std::size_t slot_;
};

}  // namespace server
