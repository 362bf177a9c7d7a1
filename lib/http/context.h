// The request context: named values that travel with one request through the chain.
// Keys are plain texts; a key set again replaces its value.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Context {
 public:
  template <class T>
  void Set(std::string_view key, T value) {
    for (auto& e : entries_) {
      if (e.key == key) {
        e.value = std::move(value);
        return;
      }
    }
    entries_.push_back({std::string(key), std::any(std::move(value))});
  }

  // The value under key if it is there and holds a T, else nullptr.
  template <class T>
  const T* Get(std::string_view key) const {
    for (const auto& e : entries_) {
      if (e.key == key) return std::any_cast<T>(&e.value);
    }
    return nullptr;
  }

  void Clear() { entries_.clear(); }

 private:
  struct Entry {
    std::string key;
    std::any value;
  };
  std::vector<Entry> entries_;
};

}  // namespace http
