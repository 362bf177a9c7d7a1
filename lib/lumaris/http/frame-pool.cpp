#include <lumaris/http/frame-pool.h>

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <new>

namespace http::detail {

namespace {

// Sizes are kept in steps of 16 bytes, the allocator's own steps in this range, so a pooled
// block takes no more memory than one from the allocator. Larger ones (a connection's frame,
// made once) go to the allocator.
constexpr std::size_t kStep = 16;
constexpr std::size_t kLargest = 2048;
constexpr std::size_t kClasses = kLargest / kStep;
// Bounds on what a thread keeps: enough for the frames of a few requests in flight, of which
// several may share a size; beyond them a block goes back to the allocator.
constexpr std::uint8_t kPerClass = 32;
constexpr std::size_t kMaxBytes = 128 * 1024;

struct Block {
  Block* next;
};

struct Lists {
  Block* head[kClasses];
  std::uint8_t count[kClasses];
  std::size_t bytes;
  bool owned;  // the thread's end gives the kept blocks back
  bool ended;  // the thread is ending: blocks go straight back to the allocator
};

// Trivial, so that reaching it costs no guard; the owner below frees it at the thread's end.
constinit thread_local Lists tLists{};

struct Owner {
  ~Owner() {
    FramePool::Release();
    tLists.owned = false;
    tLists.ended = true;
  }
};

// False once the thread's end has given its blocks back.
bool own() {
  if (tLists.ended) return false;
  thread_local Owner owner;
  tLists.owned = true;
  return true;
}

}  // namespace

void* FramePool::Allocate(std::size_t size) {
  const std::size_t c = (size - 1) / kStep;
  if (c >= kClasses) return ::operator new(size);
  Lists& l = tLists;
  Block* b = l.head[c];
  if (b == nullptr) return ::operator new((c + 1) * kStep);
  ASAN_UNPOISON_MEMORY_REGION(b, (c + 1) * kStep);
  l.head[c] = b->next;
  --l.count[c];
  l.bytes -= (c + 1) * kStep;
  return b;
}

void FramePool::Free(void* block, std::size_t size) noexcept {
  const std::size_t c = (size - 1) / kStep;
  if (c >= kClasses) {
    ::operator delete(block, size);
    return;
  }
  const std::size_t bytes = (c + 1) * kStep;
  Lists& l = tLists;
  if (l.count[c] == kPerClass || l.bytes + bytes > kMaxBytes || (!l.owned && !own())) {
    ::operator delete(block, bytes);
    return;
  }
  auto* b = static_cast<Block*>(block);
  b->next = l.head[c];
  l.head[c] = b;
  ++l.count[c];
  l.bytes += bytes;
  // A block used after its end is reported as it would be without the pool.
  ASAN_POISON_MEMORY_REGION(b, bytes);
}

void FramePool::Release() noexcept {
  Lists& l = tLists;
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (Block* b = l.head[c]) {
      ASAN_UNPOISON_MEMORY_REGION(b, (c + 1) * kStep);
      l.head[c] = b->next;
      ::operator delete(b, (c + 1) * kStep);
    }
    l.count[c] = 0;
  }
  l.bytes = 0;
}

}  // namespace http::detail
