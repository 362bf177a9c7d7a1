// A profile in memory, and its two encodings: gzip-compressed profile.proto for the tools, and a
// text form for people. Stacks are symbolized in process when encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prof {

struct ValueType {
  std::string type;  // "samples", "cpu", "alloc_space", "contentions", ...
  std::string unit;  // "count", "nanoseconds", "bytes"
};

struct Sample {
  std::vector<std::uintptr_t> stack;  // leaf first
  std::vector<std::int64_t> values;   // one per sample type
  std::vector<std::pair<std::string, std::int64_t>> numLabels;  // e.g. {"bytes", 512}
  std::vector<std::pair<std::string, std::string>> strLabels;   // e.g. {"state", "handling"}
};

struct Profile {
  std::vector<ValueType> sampleTypes;
  std::string defaultSampleType;  // empty: the tools' default (the last type)
  ValueType periodType;
  std::int64_t period = 0;
  std::int64_t timeNanos = 0;      // wall-clock start
  std::int64_t durationNanos = 0;
  std::vector<Sample> samples;
  // True when every frame but the leaf is a return address (stack walks); such frames are
  // moved back by one byte onto their call instruction before they are symbolized.
  bool returnAddresses = true;
  std::vector<std::string> comments;
};

// The profile as gzip-compressed profile.proto, every location symbolized (functions, files,
// lines, inlined frames), with the process's mappings.
std::string EncodePprof(const Profile& profile);

// The text form for people (debug >= 1): a header naming the profile and its totals, then each
// sample's values and its symbolized stack.
std::string EncodeText(const Profile& profile, std::string_view name);

// later minus earlier, sample by sample (same stack and labels); nullopt when the two cannot
// be subtracted (different sample types).
std::optional<Profile> Subtract(const Profile& later, const Profile& earlier);

}  // namespace prof
