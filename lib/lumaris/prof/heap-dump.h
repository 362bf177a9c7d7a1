// Reads the allocator's sampled heap dump (the "heap_v2" text) into a Profile with sample types
// alloc_objects/count, alloc_space/bytes, inuse_objects/count, inuse_space/bytes.
#pragma once

#include <string_view>
#include <vector>

#include <lumaris/error/result.h>
#include <lumaris/prof/profile.h>

namespace prof {

// Counts are scaled back up from the samples; the allocator's own leading frames (those in a
// mapping of a library named libjemalloc) are left out. Fails with the reason when text is not
// such a dump.
error::Result<Profile> ParseHeapDump(std::string_view text);

// The sample types of every heap view, in-use ones marked as levels, which may fall.
std::vector<ValueType> HeapSampleTypes();

}  // namespace prof
