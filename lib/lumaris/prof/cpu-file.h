// Reads the sampler's binary output (header words, sample records, trailer, memory map) into a
// Profile with sample types samples/count and cpu/nanoseconds.
#pragma once

#include <string_view>

#include <lumaris/error/result.h>
#include <lumaris/prof/profile.h>

namespace prof {

// Fails with the reason when data is not such a file or is cut short.
error::Result<Profile> ParseCpuProfile(std::string_view data);

}  // namespace prof
