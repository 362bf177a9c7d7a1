// The difference of two snapshots of a profile, stack by stack.
#include <lumaris/prof/profile.h>

#include <algorithm>
#include <map>
#include <utility>

#include <lumaris/prof/profile-detail.h>

namespace prof {
namespace {

// Where a sample was taken: its stack, in code or in places named by text. Deltas pair by it.
using StackKey = std::pair<std::vector<std::uintptr_t>, std::vector<std::string>>;

// The samples of one stack added up (each side's with its sign), labels kept as the first one
// had them and narrowed to what every later one shares.
struct StackTotal {
  Sample sample;
  std::vector<std::int64_t> values;
  bool sized = false;  // some sample of the stack said its object size
};

template <typename Label>
void keepShared(std::vector<Label>& kept, const std::vector<Label>& other) {
  std::erase_if(kept, [&](const Label& l) {
    return std::find(other.begin(), other.end(), l) == other.end();
  });
}

}  // namespace

error::Result<Profile> Subtract(const Profile& later, const Profile& earlier) {
  const error::Failure differentTypes{"the profiles have different sample types"};
  if (later.sampleTypes.size() != earlier.sampleTypes.size()) return differentTypes;
  for (std::size_t i = 0; i < later.sampleTypes.size(); ++i)
    if (later.sampleTypes[i].type != earlier.sampleTypes[i].type ||
        later.sampleTypes[i].unit != earlier.sampleTypes[i].unit)
      return differentTypes;
  if (later.returnAddresses != earlier.returnAddresses)
    return error::Failure{"the profiles have different kinds of stack"};
  const std::size_t width = later.sampleTypes.size();

  std::map<StackKey, std::size_t> at;
  std::vector<StackTotal> totals;
  auto add = [&](const Sample& s, std::int64_t sign) {
    auto [it, added] = at.try_emplace(StackKey{s.stack, s.places}, totals.size());
    if (added) totals.push_back(StackTotal{s, std::vector<std::int64_t>(width, 0)});
    StackTotal& total = totals[it->second];
    for (std::size_t i = 0; i < width && i < s.values.size(); ++i)
      total.values[i] += sign * s.values[i];
    total.sized = total.sized || std::any_of(s.numLabels.begin(),
                                             s.numLabels.end(),
                                             [](const auto& l) { return l.first == "bytes"; });
    // Only what every sample of the stack says, on either side, still holds for their difference.
    keepShared(total.sample.numLabels, s.numLabels);
    keepShared(total.sample.strLabels, s.strLabels);
  };
  for (const Sample& s : later.samples) add(s, 1);
  for (const Sample& s : earlier.samples) add(s, -1);

  Profile out = later;
  out.samples.clear();
  const std::optional<std::size_t> objects = detail::typeIndex(later, "alloc_objects");
  const std::optional<std::size_t> space = detail::typeIndex(later, "alloc_space");
  for (StackTotal& total : totals) {
    // A count that only grows can fall between two snapshots only by the scaling of sampled
    // counts; it has not fallen.
    for (std::size_t i = 0; i < width; ++i)
      if (!later.sampleTypes[i].level && total.values[i] < 0) total.values[i] = 0;
    // What did not change between the two is no part of the difference.
    if (std::all_of(
            total.values.begin(), total.values.end(), [](std::int64_t v) { return v == 0; }))
      continue;
    Sample s = std::move(total.sample);
    s.values = std::move(total.values);
    std::erase_if(s.numLabels, [](const auto& l) { return l.first == "bytes"; });
    if (total.sized && objects && space && s.values[*objects] > 0)
      s.numLabels.emplace_back("bytes", s.values[*space] / s.values[*objects]);
    out.samples.push_back(std::move(s));
  }
  if (later.timeNanos != 0 && earlier.timeNanos != 0) {
    out.timeNanos = earlier.timeNanos;
    out.durationNanos = later.timeNanos + later.durationNanos - earlier.timeNanos;
  }
  return out;
}

}  // namespace prof
