#include "src/server/compress-encoder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace server {

namespace {

constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 9;
constexpr std::size_t kLevels = kMaxLevel - kMinLevel + 1;
constexpr std::size_t kSlots = 2 * 2 * kLevels;
// Large enough that a typical page leaves in one write, small enough to stay in cache.
constexpr std::size_t kOutputSize = 16 * 1024;
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;
// A 512-byte window, and tables that hold the symbols of a whole small body in one block.
constexpr std::size_t kSmallOutputSize = 1024;
constexpr int kSmallWindowBits = 9;
constexpr int kSmallMemLevel = 3;
static_assert(kSmallBody <= std::size_t{1} << kSmallWindowBits);
static_assert(kSmallBody <= std::size_t{1} << (kSmallMemLevel + 6));
// RFC 1952 operating system "unknown".
constexpr int kGzipOsUnknown = 255;

void checkLevel(int level) {
  if (level < kMinLevel || level > kMaxLevel) {
    throw std::invalid_argument("compression level " + std::to_string(level) +
                                " is outside 1 to 9");
  }
}

std::size_t slotOf(Encoding encoding, int level, EncoderSize size) {
  std::size_t kind = (encoding == Encoding::kGzip ? 0 : 1) + (size == EncoderSize::kFull ? 0 : 2);
  return kind * kLevels + static_cast<std::size_t>(level - kMinLevel);
}

// Set once the calling thread's free lists are destroyed (the thread is ending): an encoder
// given back after that is freed instead of being kept.
thread_local bool tFreeListsGone = false;

// Each thread's idle encoders, one free list per pool slot.
struct FreeLists {
  ~FreeLists() { tFreeListsGone = true; }
  std::array<std::vector<std::unique_ptr<Encoder>>, kSlots> lists;
};
thread_local FreeLists tFreeLists;

}  // namespace

std::string_view EncodingName(Encoding encoding) {
  return encoding == Encoding::kGzip ? "gzip" : "deflate";
}

struct Encoder::State {
  explicit State(std::size_t size) : outputSize(size), output(new unsigned char[size]) {}

  z_stream stream{};
  gz_header gzipHeader{};
  std::size_t outputSize;
  std::unique_ptr<unsigned char[]> output;
  // The last chunk handed out was the whole buffer; the next call starts it over.
  bool outputHandedOut = false;
  // Input or a finish went in since the last reset.
  bool used = false;

  void rewindOutput() {
    stream.next_out = output.get();
    stream.avail_out = static_cast<uInt>(outputSize);
    outputHandedOut = false;
  }
  std::string_view produced() const {
    return {reinterpret_cast<const char*>(output.get()), outputSize - stream.avail_out};
  }
  void setGzipHeader() {
    // Every field that zlib would otherwise take from the build host is fixed here.
    gzipHeader = gz_header{};
    gzipHeader.time = 0;
    gzipHeader.os = kGzipOsUnknown;
    if (deflateSetHeader(&stream, &gzipHeader) != Z_OK) {
      throw std::logic_error("zlib refused the gzip header");
    }
  }
};

Encoder::Encoder(Encoding encoding, int level, EncoderSize size)
    : encoding_(encoding),
      state_(std::make_unique<State>(size == EncoderSize::kFull ? kOutputSize : kSmallOutputSize)) {
  checkLevel(level);
  const bool full = size == EncoderSize::kFull;
  const int bits = full ? kWindowBits : kSmallWindowBits;
  // Negative window bits select raw DEFLATE; 16 added selects a gzip wrapper.
  const int windowBits = encoding == Encoding::kGzip ? bits + 16 : -bits;
  const int memLevel = full ? kMemLevel : kSmallMemLevel;
  int rc = deflateInit2(&state_->stream, level, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) throw std::logic_error("zlib refused the encoder settings");
  if (encoding == Encoding::kGzip) {
    try {
      state_->setGzipHeader();
    } catch (...) {
      deflateEnd(&state_->stream);
      throw;
    }
  }
  state_->rewindOutput();
}

Encoder::~Encoder() { deflateEnd(&state_->stream); }

std::string_view Encoder::Compress(std::string_view& input) {
  State& s = *state_;
  if (s.outputHandedOut) s.rewindOutput();
  s.used = true;
  while (!input.empty() && s.stream.avail_out != 0) {
    uInt take = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT_MAX));
    s.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    s.stream.avail_in = take;
    int rc = deflate(&s.stream, Z_NO_FLUSH);
    input.remove_prefix(take - s.stream.avail_in);
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::logic_error("zlib stream in a bad state");
  }
  s.stream.next_in = nullptr;
  s.stream.avail_in = 0;
  if (s.stream.avail_out != 0) return {};
  s.outputHandedOut = true;
  return s.produced();
}

std::string_view Encoder::Finish(bool& done) {
  State& s = *state_;
  if (s.outputHandedOut) s.rewindOutput();
  s.used = true;
  s.stream.next_in = nullptr;
  s.stream.avail_in = 0;
  int rc = deflate(&s.stream, Z_FINISH);
  done = rc == Z_STREAM_END;
  if (!done && (rc != Z_OK || s.stream.avail_out != 0)) {
    throw std::logic_error("zlib could not end the stream");
  }
  s.outputHandedOut = true;
  return s.produced();
}

void Encoder::Reset() {
  State& s = *state_;
  if (s.used) {
    if (deflateReset(&s.stream) != Z_OK) throw std::logic_error("zlib could not reset the stream");
    if (encoding_ == Encoding::kGzip) s.setGzipHeader();
    s.used = false;
  }
  s.rewindOutput();
}

EncoderPool::Lease::Lease(EncoderPool* pool, std::unique_ptr<Encoder> encoder)
    : pool_(pool), encoder_(std::move(encoder)) {}

EncoderPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), encoder_(std::move(other.encoder_)) {}

EncoderPool::Lease& EncoderPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    giveBack();
    pool_ = std::exchange(other.pool_, nullptr);
    encoder_ = std::move(other.encoder_);
  }
  return *this;
}

EncoderPool::Lease::~Lease() { giveBack(); }

void EncoderPool::Lease::giveBack() {
  if (encoder_ != nullptr) pool_->giveBack(std::move(encoder_));
  pool_ = nullptr;
}

EncoderPool::EncoderPool(Encoding encoding, int level, EncoderSize size, std::size_t slot)
    : encoding_(encoding), level_(level), size_(size), slot_(slot) {}

EncoderPool& EncoderPool::For(Encoding encoding, int level, EncoderSize size) {
  checkLevel(level);
  // Made once and never freed: encoders may come back from any thread until the process ends.
  static const std::array<EncoderPool*, kSlots> pools = [] {
    std::array<EncoderPool*, kSlots> made{};
    for (Encoding e : {Encoding::kGzip, Encoding::kDeflate}) {
      for (EncoderSize z : {EncoderSize::kFull, EncoderSize::kSmall}) {
        for (int l = kMinLevel; l <= kMaxLevel; ++l) {
          std::size_t slot = slotOf(e, l, z);
          made[slot] = new EncoderPool(e, l, z, slot);
        }
      }
    }
    return made;
  }();
  return *pools[slotOf(encoding, level, size)];
}

EncoderPool::Lease EncoderPool::Take() {
  if (!tFreeListsGone) {
    auto& list = tFreeLists.lists[slot_];
    if (!list.empty()) {
      std::unique_ptr<Encoder> encoder = std::move(list.back());
      list.pop_back();
      return Lease(this, std::move(encoder));
    }
  }
  return Lease(this, std::make_unique<Encoder>(encoding_, level_, size_));
}

void EncoderPool::giveBack(std::unique_ptr<Encoder> encoder) {
  if (tFreeListsGone) return;
  auto& list = tFreeLists.lists[slot_];
  if (list.size() >= kMaxIdlePerThread) return;  // the encoder is freed here
  try {
    encoder->Reset();
    if (list.capacity() == 0) list.reserve(kMaxIdlePerThread);
    list.push_back(std::move(encoder));
  } catch (...) {
    // An encoder that cannot be reset or kept is freed instead of being reused.
  }
}

}  // namespace server
