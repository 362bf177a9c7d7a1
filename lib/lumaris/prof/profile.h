// A profile in memory, and its two encodings: gzip-compressed profile.proto for the tools, and a
// text form for people. Stacks are symbolized in process when encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lumaris/error/result.h>

namespace prof {

struct ValueType {
  std::string type;  // "samples", "cpu", "alloc_space", "contentions", ...
  std::string unit;  // "count", "nanoseconds", "bytes"
  // A level that may fall (memory in use, live tasks); every other value is a count that only
  // grows, so its difference between two snapshots is never negative.
  bool level = false;
};

struct Sample {
  std::vector<std::uintptr_t> stack;                            // leaf first
  std::vector<std::int64_t> values;                             // one per sample type
  std::vector<std::pair<std::string, std::int64_t>> numLabels;  // e.g. {"bytes", 512}
  std::vector<std::pair<std::string, std::string>> strLabels;   // e.g. {"state", "handling"}
  // Frames named by text rather than code, leaf first, for samples of what is not code (a
  // task's state and the stages it is in); used when stack is empty.
  std::vector<std::string> places = {};
};

struct Profile {
  std::vector<ValueType> sampleTypes;
  std::string defaultSampleType;  // empty: the tools' default (the last type)
  ValueType periodType;
  std::int64_t period = 0;
  std::int64_t timeNanos = 0;  // wall-clock start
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

// later minus earlier, stack by stack: the samples of one stack are added up on each side, a
// count that only grows never goes below zero, and the difference keeps the labels its samples
// all agree on, with the object size ("bytes") worked out from the difference itself. Fails
// when the two cannot be subtracted (different sample types or kinds of stack).
error::Result<Profile> Subtract(const Profile& later, const Profile& earlier);

}  // namespace prof
