// Coroutine frames, and the few small objects a request makes, from a small per-thread pool of
// freed blocks kept by size, so that a request reuses what the last one let go instead of asking
// the allocator for each. Every Asio user compiles this header first
// (lib/lumaris/http/CMakeLists.txt): Asio's awaitable frames take their storage through the hook
// specialized below, and every translation unit must see the same one.
#pragma once

#include <boost/asio/detail/thread_info_base.hpp>

#include <cstddef>

namespace http {

namespace detail {

// Blocks of any size; those above 2 KiB go to the allocator. A block may be freed on another
// thread than the one that took it.
class FramePool {
 public:
  static void* Allocate(std::size_t size);
  static void Free(void* block, std::size_t size) noexcept;
  // Gives the calling thread's kept blocks back to the allocator.
  static void Release() noexcept;
};

}  // namespace detail

// An allocator over the pool, for an object made per request whose owner is shared, as with
// std::allocate_shared.
template <class T>
struct PoolAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;
  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(detail::FramePool::Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::FramePool::Free(p, n * sizeof(T)); }
  friend bool operator==(PoolAllocator, PoolAllocator) { return true; }
};

}  // namespace http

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
