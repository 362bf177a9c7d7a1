/*
 * Adds up a count and an amount for each distinct stack in an ordered map, and copies the totals
 * out as samples. Adding and reading take the same mutex, so a reader never sees half an update.
 */
#include <lumaris/prof/stack-record.h>

#include <algorithm>

namespace prof {

bool StackRecord::StackOrder::operator()(std::span<const std::uintptr_t> a,
                                         std::span<const std::uintptr_t> b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

void StackRecord::add(std::span<const std::uintptr_t> stack, std::int64_t count,
                      std::int64_t amount) {
  std::lock_guard lock(mutex_);
  auto it = entries_.lower_bound(stack);
  // lower_bound finds the first key not less than stack; if stack is not less than it either, the
  // two are equal. Otherwise that position is the insertion hint.
  if (it == entries_.end() || StackOrder()(stack, it->first)) {
    it = entries_.emplace_hint(
        it, std::vector<std::uintptr_t>(stack.begin(), stack.end()), Values{});
  }
  it->second.first += count;
  it->second.second += amount;
}

std::size_t StackRecord::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<Sample> StackRecord::samples(bool withAmount) const {
  std::lock_guard lock(mutex_);
  std::vector<Sample> out;
  for (const auto& [stack, v] : entries_) {
    Sample s;
    s.stack = stack;
    s.values = withAmount ? std::vector<std::int64_t>{v.first, v.second}
                          : std::vector<std::int64_t>{v.first};
    out.push_back(std::move(s));
  }
  return out;
}

StackRecord& contentionRecord(Contention kind) {
  // Never deleted, so threads still recording while static destructors run find a live record.
  static StackRecord* mutexes = new StackRecord;
  static StackRecord* blocks = new StackRecord;
  return kind == Contention::kMutex ? *mutexes : *blocks;
}

StackRecord& threadCreationRecord() {
  static StackRecord* r = new StackRecord;
  return *r;
}

}  // namespace prof
