/*
 * Decodes the sampler's output in one forward pass over machine words, then builds the Profile
 * from what it gathered. Records with the same stack are summed in a map, while a list beside it
 * keeps each stack in order of first appearance, which becomes the order of the samples. A
 * malformed record fails the whole parse, so no partial profile is returned.
 */
#include <lumaris/prof/cpu-file.h>

#include <cstdint>
#include <cstring>
#include <map>

namespace prof {

error::Result<Profile> ParseCpuProfile(std::string_view data) {
  using Word = std::uintptr_t;
  const std::size_t words = data.size() / sizeof(Word);
  // Copied out because the text need not be aligned for a Word.
  auto word = [&](std::size_t i) {
    Word w;
    std::memcpy(&w, data.data() + i * sizeof(Word), sizeof w);
    return w;
  };
  // Header: 0, the number of header words that follow (3), version 0, period, padding.
  if (words < 5 || word(0) != 0 || word(1) != 3 || word(2) != 0)
    return error::Failure{"not a CPU profile: bad header"};
  const Word periodMicros = word(3);
  if (periodMicros == 0 || periodMicros > 60'000'000)
    return error::Failure{"not a CPU profile: bad period"};

  std::map<std::vector<std::uintptr_t>, std::int64_t> counts;
  std::vector<std::vector<std::uintptr_t>> order;
  std::size_t at = 5;
  for (;;) {
    if (at + 2 > words) return error::Failure{"CPU profile cut short"};
    const Word count = word(at), depth = word(at + 1);
    // Tested before the malformed check, which would reject its zero count.
    if (count == 0 && depth == 1) {
      if (at + 3 > words || word(at + 2) != 0) return error::Failure{"CPU profile cut short"};
      break;  // the trailer; the memory map text follows it
    }
    // The check above keeps at + 2 within words, so this subtraction cannot wrap, while at + 2 +
    // depth could for a huge depth.
    if (count == 0 || depth == 0 || depth > words - at - 2)
      return error::Failure{"CPU profile has a malformed record"};
    std::vector<std::uintptr_t> stack(depth);
    for (std::size_t i = 0; i < depth; ++i) stack[i] = word(at + 2 + i);
    auto [it, added] = counts.try_emplace(stack, 0);
    if (added) order.push_back(stack);
    it->second += static_cast<std::int64_t>(count);
    at += 2 + depth;
  }

  Profile p;
  p.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.periodType = {"cpu", "nanoseconds"};
  p.period = static_cast<std::int64_t>(periodMicros) * 1000;
  p.returnAddresses = true;  // the first PC is where the signal struck, the rest return addresses
  for (std::vector<std::uintptr_t>& stack : order) {
    std::int64_t n = counts[stack];
    p.samples.push_back(Sample{std::move(stack), {n, n * p.period}, {}, {}});
  }
  return p;
}

}  // namespace prof
