// Recorded stacks with their accumulated values: what the contention and creation recorders
// keep, and what the named profiles read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include <lumaris/prof/contention.h>
#include <lumaris/prof/profile.h>

namespace prof {

class StackRecord {
 public:
  // A stack seen before only adds to its entry; a new one is copied in.
  void add(std::span<const std::uintptr_t> stack, std::int64_t count, std::int64_t amount);
  std::size_t size() const;
  // One sample per stack with the values [count] or [count, amount].
  std::vector<Sample> samples(bool withAmount) const;

 private:
  // Orders stacks as a vector's operator< does, and lets a span be looked up without a copy.
  struct StackOrder {
    using is_transparent = void;
    bool operator()(std::span<const std::uintptr_t> a, std::span<const std::uintptr_t> b) const;
  };
  using Values = std::pair<std::int64_t, std::int64_t>;
  mutable std::mutex mutex_;
  std::map<std::vector<std::uintptr_t>, Values, StackOrder> entries_;
};

// The process-wide records of contentions of each kind and of thread creations.
StackRecord& contentionRecord(Contention kind);
StackRecord& threadCreationRecord();

}  // namespace prof
