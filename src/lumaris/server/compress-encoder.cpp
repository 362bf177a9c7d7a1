#include <lumaris/server/compress-encoder.h>

#include <array>
#include <utility>
#include <vector>

namespace server {

namespace {

using zip::kMaxLevel;
using zip::kMinLevel;
constexpr std::size_t kLevels = kMaxLevel - kMinLevel + 1;
constexpr std::size_t kSlots = 2 * 2 * kLevels;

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
  zip::CheckLevel(level);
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
