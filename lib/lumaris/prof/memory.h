// The allocator's view: sampled heap profiles and statistics (jemalloc where it is the
// allocator; builds with the sanitizers have neither).
#pragma once

#include <string>

#include <lumaris/error/result.h>
#include <lumaris/prof/profile.h>

namespace prof {

// True when the running allocator keeps sampled allocation profiles.
bool HeapProfilingAvailable();
// The live and accumulated allocation samples, scaled back up: alloc_objects/count,
// alloc_space/bytes, inuse_objects/count, inuse_space/bytes. defaultSampleType is
// inuse_space; callers set alloc_space for the "allocs" view. Fails with the reason when the
// allocator keeps no samples or its dump cannot be read.
error::Result<Profile> HeapProfile();
// Asks the allocator to return unused memory to the system.
void ReclaimMemory();
// Gives what the allocator keeps for this thread's quick reuse back to the shared pool, where
// its pages can go back to the system.
void ReleaseThreadCache();
// The allocator's statistics as one compact JSON object (allocated, active, resident, mapped,
// retained, metadata bytes; counts of allocations and frees); "{}" fields absent when unknown.
std::string MemStatsJson();

}  // namespace prof
