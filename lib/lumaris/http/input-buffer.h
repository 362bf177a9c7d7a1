// A connection's received bytes not yet parsed, in blocks from a small per-thread pool, so that
// an idle connection holds no buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include <lumaris/http/read-sink.h>

namespace http::detail {

// The request line and header block may hold 1 MiB, and 4096 bytes more are let through.
inline constexpr std::size_t kHeaderLimit = 1048576 + 4096;
inline constexpr std::size_t kReadBlock = 4096;

// Blocks of kReadBlock bytes from a small per-thread pool: the input while bytes are in hand and
// the response buffer while a response is, so that an idle connection holds neither.
class BlockPool {
 public:
  static char* Acquire() {
    Pool& p = pool();
    if (p.blocks.empty()) return new char[kReadBlock];
    char* b = p.blocks.back();
    p.blocks.pop_back();
    return b;
  }
  static void Free(char* b) {
    Pool& p = pool();
    if (p.blocks.size() < kPoolSize) p.blocks.push_back(b);
    else delete[] b;
  }

 private:
  static constexpr std::size_t kPoolSize = 16;
  struct Pool {
    std::vector<char*> blocks;
    ~Pool() {
      for (char* b : blocks) delete[] b;
    }
  };
  static Pool& pool() {
    thread_local Pool p;
    return p;
  }
};

// Received bytes not yet parsed. Idle connections hold no block: a block comes from the pool
// once bytes are there to be read, and goes back when none are held.
class InputBuffer final : public ReadSink {
 public:
  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { release(); }

  // ReadSink
  std::span<char> Room() override { return prepare(); }
  void Took(std::size_t n) override {
    commit(n);
    releaseIfEmpty();
  }

  const char* data() const { return data_ + begin_; }
  // The held bytes, for the reader that may mend a request line in place.
  char* data() { return data_ + begin_; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for more bytes at the end; empty when the buffer is at its largest and full.
  std::span<char> prepare() {
    if (data_ == nullptr) {
      data_ = BlockPool::Acquire();
      cap_ = kReadBlock;
    }
    if (end_ == cap_) makeRoom();
    return {data_ + end_, cap_ - end_};
  }
  void commit(std::size_t n) { end_ += n; }
  // Whether the buffer is at its largest and holds nothing it could move to make room.
  bool full() const { return cap_ == kMaxSize && begin_ == 0 && end_ == cap_; }
  // Gives the block back while no bytes are held.
  void releaseIfEmpty() {
    if (size() == 0) release();
  }
  // Moves bytes that fit a block out of a buffer that grew for one large request.
  void shrink() {
    if (cap_ <= kReadBlock || size() > kReadBlock) return;
    if (size() == 0) {
      release();
      return;
    }
    char* block = BlockPool::Acquire();
    std::memcpy(block, data(), size());
    end_ = size();
    begin_ = 0;
    freeBlock(data_, cap_);
    data_ = block;
    cap_ = kReadBlock;
  }

 private:
  // A header block at the limit plus one read more, so that the parser sees the excess.
  static constexpr std::size_t kMaxSize = kHeaderLimit + kReadBlock;

  // Pool blocks go back to the pool; a buffer that grew is freed.
  static void freeBlock(char* b, std::size_t cap) {
    if (cap == kReadBlock) BlockPool::Free(b);
    else delete[] b;
  }
  // Out of line, so that the usual prepare, with room left, stays small enough to inline.
  [[gnu::noinline]] void makeRoom() {
    if (begin_ > 0) {
      std::memmove(data_, data_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == cap_ && cap_ < kMaxSize) {
      std::size_t bigger = std::min(cap_ * 4, kMaxSize);
      char* grown = new char[bigger];
      std::memcpy(grown, data_, end_);
      freeBlock(data_, cap_);
      data_ = grown;
      cap_ = bigger;
    }
  }
  void release() {
    if (data_ != nullptr) freeBlock(data_, cap_);
    data_ = nullptr;
    cap_ = begin_ = end_ = 0;
  }

  char* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace http::detail
