// Coroutine frames from a small per-thread pool of freed ones, kept by size, so that a request
// reuses the frames the last one let go instead of asking the allocator for each. Every Asio
// user compiles this header first (lib/lumaris/http/CMakeLists.txt): Asio's awaitable frames
// take their storage through the hook specialized below, and every translation unit must see
// the same one.
#pragma once

#include <boost/asio/detail/thread_info_base.hpp>

#include <cstddef>

namespace http::detail {

class FramePool {
 public:
  static void* Allocate(std::size_t size);
  static void Free(void* frame, std::size_t size) noexcept;
  // Gives the calling thread's kept frames back to the allocator.
  static void Release() noexcept;
};

}  // namespace http::detail

namespace boost::asio::detail {

// Asio asks with its default alignment, which every block of the pool has.
template <>
inline void* thread_info_base::allocate(awaitable_frame_tag, thread_info_base*, std::size_t size,
                                        std::size_t) {
  return http::detail::FramePool::Allocate(size);
}

template <>
inline void thread_info_base::deallocate(awaitable_frame_tag, thread_info_base*, void* pointer,
                                         std::size_t size) {
  http::detail::FramePool::Free(pointer, size);
}

}  // namespace boost::asio::detail
