// The allocator's settings, read by jemalloc when it starts: sampled heap profiling switched on
// (one sample about every 512 KiB allocated, 2^19), with the counts of all past allocations; and
// memory freed after a burst handed back to the system within seconds, by background threads, even
// when the service then goes quiet and allocates nothing more. Built into the binary only when
// jemalloc is its allocator.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "prof:true,prof_active:true,lg_prof_sample:19,prof_accum:true,"
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
