// The process's CPU profiler: one window at a time, sampled at a fixed rate into a private
// temporary file, read back as a Profile.
#pragma once

#include <string>

#include "lib/prof/profile.h"

namespace prof {

// Starts the process-wide CPU profiler at hz samples per second. Returns the empty text on
// success, else the reason it could not start ("cpu profiling already in use").
std::string StartCpuProfile(int hz = 100);
// Stops the profiler started by StartCpuProfile and returns what it sampled, with sample types
// samples/count and cpu/nanoseconds.
Profile StopCpuProfile();

}  // namespace prof
