// Reads the allocator's sampled heap dump (the "heap_v2" text) into a Profile with sample types
// alloc_objects/count, alloc_space/bytes, inuse_objects/count, inuse_space/bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/prof/profile.h"

namespace prof {

// Counts are scaled back up from the samples; the allocator's own leading frames (those in a
// mapping of a library named libjemalloc) are left out. nullopt, with the reason in *error,
// when text is not such a dump.
std::optional<Profile> ParseHeapDump(std::string_view text, std::string* error);

// The sample types of every heap view, in-use ones marked as levels, which may fall.
std::vector<ValueType> HeapSampleTypes();

}  // namespace prof
