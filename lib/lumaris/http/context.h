// The request context: named values that travel with one request through the chain.
// Keys are plain texts; a key set again replaces its value.
//
// Values of up to 32 bytes that move without throwing are kept inline, and cleared entries keep
// their key storage, so a connection that reuses its context sets the usual few values per
// request without touching the allocator.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace http {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  Context(Context&& other) noexcept { take(other); }
  Context& operator=(Context&& other) noexcept {
    if (this != &other) {
      Clear();
      entries_.clear();
      take(other);
    }
    return *this;
  }
  ~Context() { Clear(); }

  template <class T>
  void Set(std::string_view key, T value) {
    using V = std::decay_t<T>;
    for (std::size_t i = 0; i < used_; ++i) {
      Entry& e = entries_[i];
      if (e.key == key) {
        e.reset();
        e.template emplace<V>(std::move(value));
        return;
      }
    }
    if (used_ == entries_.size()) entries_.emplace_back();
    Entry& e = entries_[used_];
    e.key.assign(key);
    e.template emplace<V>(std::move(value));
    ++used_;
  }

  // The value under key if it is there and holds a T, else nullptr.
  template <class T>
  const T* Get(std::string_view key) const {
    for (std::size_t i = 0; i < used_; ++i) {
      const Entry& e = entries_[i];
      if (e.key == key) return e.type == &kTypeTag<T> ? static_cast<const T*>(e.get()) : nullptr;
    }
    return nullptr;
  }

  void Clear() {
    for (std::size_t i = 0; i < used_; ++i) entries_[i].reset();
    used_ = 0;
  }

 private:
  static constexpr std::size_t kInline = 32;

  template <class T>
  static constexpr bool kFitsInline =
      sizeof(T) <= kInline &&
      alignof(T) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<T>;

  // One object per value type; its address tells the types apart (writable, so never merged).
  template <class T>
  static inline char kTypeTag = 0;

  struct Ops {
    void (*destroy)(void* storage);
    void (*move)(void* to, void* from);  // move-constructs into to, destroys from
    void* (*get)(void* storage);
  };

  template <class T>
  static constexpr Ops kInlineOps{[](void* s) { static_cast<T*>(s)->~T(); },
                                  [](void* to, void* from) {
                                    ::new (to) T(std::move(*static_cast<T*>(from)));
                                    static_cast<T*>(from)->~T();
                                  },
                                  [](void* s) -> void* { return s; }};

  template <class T>
  static constexpr Ops kBoxedOps{
      [](void* s) { delete *static_cast<T**>(s); },
      [](void* to, void* from) { *static_cast<T**>(to) = *static_cast<T**>(from); },
      [](void* s) -> void* { return *static_cast<T**>(s); }};

  struct Entry {
    Entry() = default;
    Entry(Entry&& o) noexcept : key(std::move(o.key)), type(o.type), ops(o.ops) {
      if (ops != nullptr) ops->move(storage, o.storage);
      o.type = nullptr;
      o.ops = nullptr;
    }
    Entry& operator=(Entry&&) = delete;
    ~Entry() { reset(); }

    template <class V>
    void emplace(V&& value) {
      using T = std::decay_t<V>;
      if constexpr (kFitsInline<T>) {
        ::new (static_cast<void*>(storage)) T(std::forward<V>(value));
        ops = &kInlineOps<T>;
      } else {
        *reinterpret_cast<T**>(storage) = new T(std::forward<V>(value));
        ops = &kBoxedOps<T>;
      }
      type = &kTypeTag<T>;
    }
    void reset() {
      if (ops != nullptr) ops->destroy(storage);
      ops = nullptr;
      type = nullptr;
    }
    const void* get() const { return ops->get(const_cast<unsigned char*>(storage)); }

    std::string key;
    const void* type = nullptr;
    const Ops* ops = nullptr;
    alignas(std::max_align_t) unsigned char storage[kInline];
  };

  void take(Context& other) {
    entries_ = std::move(other.entries_);
    used_ = other.used_;
    other.entries_.clear();
    other.used_ = 0;
  }

  std::vector<Entry> entries_;
  std::size_t used_ = 0;
};

}  // namespace http
