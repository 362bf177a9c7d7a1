// The growable byte buffer that records are assembled in. Unlike std::string its appends are
// plain stores after one capacity check, which the encoders make once per piece.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace logging {

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { delete[] data_; }

  std::string_view View() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void Clear() { size_ = 0; }
  // Gives back the memory of a buffer that grew beyond keep bytes.
  void Shrink(std::size_t keep);

  // Room for n more bytes at the end; Commit(end) then takes what was written up to end.
  char* Reserve(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_ + size_;
  }
  void Commit(char* end) { size_ = static_cast<std::size_t>(end - data_); }
  // The end of the room that Reserve made.
  char* Limit() const { return data_ + capacity_; }

  void Append(std::string_view text) {
    char* at = Reserve(text.size());
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    size_ += text.size();
  }
  void Push(char c) {
    *Reserve(1) = c;
    ++size_;
  }

 private:
  void grow(std::size_t n);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace logging
