// The process-wide pools of the response compression's stream encoders (a gzip member or a raw
// DEFLATE stream), which keep them between responses, so that a response pays for a reset
// instead of building an encoder with its window and hash tables.
#pragma once

#include <cstddef>
#include <memory>

#include <lumaris/zip/encoder.h>

namespace server {

// The encoders themselves are the zip library's; the pools keep them.
using zip::Encoder;
using zip::EncoderSize;
using zip::Encoding;
using zip::EncodingName;
using zip::kSmallBody;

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
