// The process's CPU profiler: one window at a time, sampled at a fixed rate into a private
// temporary file, read back as a Profile.
#pragma once

#include <lumaris/error/result.h>
#include <lumaris/prof/profile.h>

namespace prof {

// Starts the process-wide CPU profiler. Fails with the reason it could not start ("cpu
// profiling already in use", "invalid sampling rate" for hz <= 0). The sampler fixes its rate
// when the process loads (100 Hz unless CPUPROFILE_FREQUENCY is set in the environment of the
// process); the profile's period records the rate in effect.
error::Result<> StartCpuProfile(int hz = 100);
// Stops the profiler started by StartCpuProfile and returns what it sampled, with sample types
// samples/count and cpu/nanoseconds.
Profile StopCpuProfile();

}  // namespace prof
