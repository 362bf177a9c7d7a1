// Coroutine frames, and the few small objects a request makes, from a small per-thread pool of
// freed blocks kept by size, so that a request reuses what the last one let go instead of asking
// the allocator for each. Every Asio user compiles this header first
// (lib/lumaris/http/CMakeLists.txt): Asio's awaitable frames take their storage through the hook
// specialized below, and every translation unit must see the same one.
#pragma once

#include <sanitizer/asan_interface.h>

#include <boost/asio/detail/thread_info_base.hpp>

#include <cstddef>
#include <cstdint>

namespace http {

namespace detail {

// Blocks of any size; those above 1 KiB go to the allocator. A block may be freed on another
// thread than the one that took it. The usual case, a size the thread has kept, is inline: a
// frame's size is known where it is made, so it comes down to a few loads and stores.
class FramePool {
 public:
  static void* Allocate(std::size_t size) {
    const std::size_t c = (size - 1) / kStep;
    if (c < kClasses) {
      Lists& l = lists;
      if (Block* b = l.head[c]) {
        ASAN_UNPOISON_MEMORY_REGION(b, SizeOf(c));
        l.head[c] = b->next;
        ++l.room[c];
        return b;
      }
    }
    return allocateNew(size);
  }

  static void Free(void* block, std::size_t size) noexcept {
    const std::size_t c = (size - 1) / kStep;
    if (c < kClasses && lists.room[c] != 0) {
      Keep(c, block);
      return;
    }
    freeFull(block, size);
  }

  // Gives the calling thread's kept blocks back to the allocator.
  static void Release() noexcept;

  // Sizes are kept in steps of 16 bytes, the allocator's own steps in this range, so a pooled
  // block takes no more memory than one from the allocator. Larger ones (a connection's frame,
  // made once) go to the allocator.
  static constexpr std::size_t kStep = 16;
  static constexpr std::size_t kLargest = 1024;
  static constexpr std::size_t kClasses = kLargest / kStep;
  static constexpr std::size_t SizeOf(std::size_t c) { return (c + 1) * kStep; }

  static void Keep(std::size_t c, void* block) noexcept {
    --lists.room[c];
    auto* b = static_cast<Block*>(block);
    b->next = lists.head[c];
    lists.head[c] = b;
    // A block used after its end is reported as it would be without the pool. Its link stays
    // readable, so that the leak checker, which skips poisoned words, finds the blocks behind it.
    ASAN_POISON_MEMORY_REGION(b + 1, SizeOf(c) - sizeof(Block));
  }

 private:
  struct Block {
    Block* next;
  };
  struct Lists {
    Block* head[kClasses];
    // How many more blocks of each size the thread may keep: none until it owns its lists.
    std::uint8_t room[kClasses];
    bool owned;  // the thread's end gives the kept blocks back
    bool ended;  // the thread is ending: blocks go straight back to the allocator
  };
  friend struct ListsOwner;

  // Trivial and constant-initialized, so that reaching it costs no guard.
  static constinit thread_local Lists lists;

  static void* allocateNew(std::size_t size);
  static void freeFull(void* block, std::size_t size) noexcept;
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
