// The system's cryptographically secure random source: the kernel's getrandom, reached through
// the vDSO where the kernel offers it there (no system call per read), else through the system
// call. Both are the same kernel generator; the vDSO form keeps its state in memory the kernel
// hands out for it, wipes on fork and reseeds as the kernel does.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace utils {

// The contract of getrandom(2): fills up to size bytes of buffer and returns how many, or -1 with
// errno set. Safe for concurrent use; each thread keeps a state of its own.
ssize_t SecureRandom(void* buffer, std::size_t size, unsigned int flags);

// True when SecureRandom is served by the vDSO on this kernel.
bool SecureRandomInVdso();

}  // namespace utils
