#include <lumaris/logging/sampler.h>

#include <climits>
#include <cstring>

namespace logging {
namespace {

std::int64_t windowEnd(std::int64_t start) {
  return start > LLONG_MAX - Sampler::kWindow ? LLONG_MAX : start + Sampler::kWindow;
}

}  // namespace

// A fast 64-bit hash (the multiply-shift mixing of MurmurHash64A): texts that differ in one
// byte land on different counters.
std::uint64_t Sampler::Hash(std::string_view text) {
  constexpr std::uint64_t kMul = 0xC6A4A7935BD1E995ull;
  constexpr int kShift = 47;
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (text.size() * kMul);
  auto mix = [&h](std::uint64_t word) {
    word *= kMul;
    word ^= word >> kShift;
    word *= kMul;
    h ^= word;
    h *= kMul;
  };
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    mix(word);
  }
  if (n > 0) {
    // The last bytes by whole loads (overlapping ones where they fit): a load assembled from
    // single bytes would stall on its way through memory.
    std::uint64_t word;
    if (text.size() >= 8) {
      std::memcpy(&word, text.data() + text.size() - 8, 8);
    } else if (n >= 4) {
      std::uint32_t low;
      std::uint32_t high;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + n - 4, 4);
      word = low | static_cast<std::uint64_t>(high) << 32;
    } else {
      word = static_cast<unsigned char>(p[0]) |
             static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
             static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
    }
    h ^= word;
    h *= kMul;
  }
  h ^= h >> kShift;
  h *= kMul;
  h ^= h >> kShift;
  return h;
}

Sampler::Sampler() : counters_(new Counter[kLevelCount * kSlots]) {
  for (std::size_t i = 0; i < kLevelCount * kSlots; ++i) {
    counters_[i].windowEnd.store(LLONG_MIN, std::memory_order_relaxed);
  }
}

bool Sampler::Check(Level level, std::uint64_t messageHash, std::int64_t now) {
  auto row = static_cast<std::size_t>(static_cast<int>(level) - static_cast<int>(Level::kDebug));
  Counter& counter = counters_[row * kSlots + (messageHash & (kSlots - 1))];
  std::uint64_t n;
  std::int64_t end = counter.windowEnd.load(std::memory_order_acquire);
  // A time before the window's own start means the wall clock was set back: that opens a new
  // window too, or the old one would thin records until the clock caught up again.
  if (now < end && now >= end - kWindow) {
    n = counter.count.fetch_add(1, std::memory_order_relaxed) + 1;
  } else if (counter.windowEnd.compare_exchange_strong(
                 end, windowEnd(now), std::memory_order_acq_rel)) {
    counter.count.store(1, std::memory_order_relaxed);
    n = 1;
  } else {
    // Another thread opened the window first: this record belongs to that window.
    n = counter.count.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

}  // namespace logging
