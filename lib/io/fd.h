// Whole writes on a file descriptor: the loop that short counts and interrupted calls need
// around write(2), in one place.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace io {

// The system call that writes: ::write, or in tests one that fails or takes little at a time.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

// Writes all of text, continuing a short write and retrying an interrupted one. 0, or the errno
// of the write that failed; EIO for one that took nothing, which would otherwise repeat for ever.
int WriteAll(int fd, std::string_view text, WriteCall write = ::write);

}  // namespace io
