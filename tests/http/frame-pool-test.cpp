// The per-thread pool of coroutine frames and small blocks: what it keeps, across threads, and
// that a block it keeps is not there to be used.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>

#include <lumaris/http/frame-pool.h>

namespace {

using http::detail::FramePool;

TEST(FramePool, AFreedBlockServesTheNextOfItsSize) {
  void* a = FramePool::Allocate(136);
  void* b = FramePool::Allocate(136);
  FramePool::Free(a, 136);
  // 130 bytes round to the same 144-byte size; 200 do not, and get another block.
  void* other = FramePool::Allocate(200);
  EXPECT_NE(other, a);
  void* again = FramePool::Allocate(130);
  EXPECT_EQ(again, a);
  FramePool::Free(again, 130);
  FramePool::Free(b, 136);
  FramePool::Free(other, 200);
}

TEST(FramePool, BlocksAboveTheLargestSizeGoToTheAllocator) {
  void* big = FramePool::Allocate(64 * 1024);
  static_cast<char*>(big)[64 * 1024 - 1] = 1;
  FramePool::Free(big, 64 * 1024);
  void* small = FramePool::Allocate(FramePool::kLargest);
  FramePool::Free(small, FramePool::kLargest);
}

// A block taken on one thread and freed on another joins the other's pool; a thread that ends
// gives back what it kept (the sanitizer build reports a leak otherwise).
TEST(FramePool, ABlockFreedOnAnotherThreadServesThatThread) {
  void* block = FramePool::Allocate(96);
  std::thread([block] {
    FramePool::Free(block, 96);
    void* again = FramePool::Allocate(96);
    EXPECT_EQ(again, block);
    FramePool::Free(again, 96);
  }).join();
}

TEST(FramePool, SharedObjectsAndCoroutineFramesComeFromIt) {
  auto shared = std::allocate_shared<int>(http::PoolAllocator<int>(), 7);
  std::weak_ptr<int> watch = shared;
  shared.reset();
  EXPECT_TRUE(watch.expired());

  boost::asio::io_context ctx;
  int ran = 0;
  auto inner = [&]() -> boost::asio::awaitable<int> { co_return ++ran; };
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) co_await inner();
      },
      boost::asio::detached);
  ctx.run();
  EXPECT_EQ(ran, 100);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(FramePoolDeathTest, AKeptBlockIsNotThereToBeUsed) {
  EXPECT_DEATH(
      {
        auto* block = static_cast<volatile char*>(FramePool::Allocate(64));
        FramePool::Free(const_cast<char*>(block), 64);
        block[8] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
