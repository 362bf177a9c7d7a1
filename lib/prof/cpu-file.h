// Reads the sampler's binary output (header words, sample records, trailer, memory map) into a
// Profile with sample types samples/count and cpu/nanoseconds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/prof/profile.h"

namespace prof {

// nullopt, with the reason in *error, when data is not such a file or is cut short.
std::optional<Profile> ParseCpuProfile(std::string_view data, std::string* error);

}  // namespace prof
