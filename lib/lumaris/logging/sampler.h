// Thins bursts of like records: per level and message, within windows of one second, the first
// 100 records pass and then every 100th. Lock-free; two messages may share one counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include <lumaris/logging/field.h>

namespace logging {

class Sampler {
 public:
  static constexpr std::uint64_t kFirst = 100;
  static constexpr std::uint64_t kThereafter = 100;
  static constexpr std::int64_t kWindow = 1'000'000'000;  // nanoseconds

  Sampler();
  // Counts the record made at now (nanoseconds since the epoch); true when it is to be written.
  bool Check(Level level, std::string_view message, std::int64_t now) {
    return Check(level, Hash(message), now);
  }
  // The same with the message's Hash worked out beforehand, for messages logged again and again.
  bool Check(Level level, std::uint64_t messageHash, std::int64_t now);
  static std::uint64_t Hash(std::string_view message);

 private:
  struct Counter {
    std::atomic<std::int64_t> windowEnd;
    std::atomic<std::uint64_t> count{0};
  };
  static constexpr std::size_t kSlots = 1024;
  std::unique_ptr<Counter[]> counters_;  // kLevelCount rows of kSlots
};

}  // namespace logging
