#include <lumaris/http/frame-pool.h>

#include <algorithm>
#include <iterator>
#include <new>

namespace http::detail {

constinit thread_local FramePool::Lists FramePool::lists{};

namespace {

// How many blocks of a size a thread keeps: 4 KiB of each, but at least two and at most 32
// (a request has up to eight frames of one size alive at once).
constexpr std::uint8_t keptOf(std::size_t c) {
  return static_cast<std::uint8_t>(std::clamp<std::size_t>(4096 / FramePool::SizeOf(c), 2, 32));
}

constexpr std::size_t mostKept() {
  std::size_t bytes = 0;
  for (std::size_t c = 0; c < FramePool::kClasses; ++c) bytes += keptOf(c) * FramePool::SizeOf(c);
  return bytes;
}
static_assert(mostKept() <= 256 * 1024, "a thread keeps at most 256 KiB");

// The allocator's free that is told the size, where the compiler has it.
void giveBack(void* block, std::size_t size) noexcept {
#if defined(__cpp_sized_deallocation)
  ::operator delete(block, size);
#else
  (void)size;
  ::operator delete(block);
#endif
}

}  // namespace

// Gives the thread's blocks back at its end; blocks freed after that go to the allocator.
struct ListsOwner {
  ~ListsOwner() {
    FramePool::Release();
    FramePool::Lists& l = FramePool::lists;
    std::fill(std::begin(l.room), std::end(l.room), 0);
    l.owned = false;
    l.ended = true;
  }

  // The first block a thread keeps makes its lists its own: their room, and their end with it.
  static bool Own() {
    FramePool::Lists& l = FramePool::lists;
    if (l.owned || l.ended) return false;
    thread_local ListsOwner owner;
    for (std::size_t c = 0; c < FramePool::kClasses; ++c) l.room[c] = keptOf(c);
    l.owned = true;
    return true;
  }
};

void* FramePool::allocateNew(std::size_t size) {
  const std::size_t c = (size - 1) / kStep;
  return ::operator new(c < kClasses ? SizeOf(c) : size);
}

void FramePool::freeFull(void* block, std::size_t size) noexcept {
  const std::size_t c = (size - 1) / kStep;
  if (c >= kClasses) {
    giveBack(block, size);
    return;
  }
  if (ListsOwner::Own() && lists.room[c] != 0) {
    Keep(c, block);
    return;
  }
  giveBack(block, SizeOf(c));
}

void FramePool::Release() noexcept {
  Lists& l = lists;
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (Block* b = l.head[c]) {
      ASAN_UNPOISON_MEMORY_REGION(b, SizeOf(c));
      l.head[c] = b->next;
      ++l.room[c];
      giveBack(b, SizeOf(c));
    }
  }
}

}  // namespace http::detail
