#include <lumaris/logging/buffer.h>

#include <algorithm>

namespace logging {

void Buffer::grow(std::size_t n) {
  std::size_t capacity = std::max({capacity_ * 2, size_ + n, std::size_t{1024}});
  char* data = new char[capacity];
  if (size_ > 0) std::memcpy(data, data_, size_);
  delete[] data_;
  data_ = data;
  capacity_ = capacity;
}

void Buffer::Shrink(std::size_t keep) {
  if (capacity_ <= keep) return;
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace logging
