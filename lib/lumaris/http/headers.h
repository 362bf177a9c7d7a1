// Header fields of a request or a response: an ordered list of name and value, names compared
// without regard to ASCII letter case, several values per name allowed.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace http {

class Headers {
 public:
  // A field's texts are the list's own: they stay valid until the list next changes.
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  Headers() = default;
  // A copy takes the fields only, not the room kept for reuse.
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&& other) noexcept;
  Headers& operator=(Headers&& other) noexcept;
  ~Headers() = default;

  // The first value of name, or the empty text when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces all values of name by value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Empties the list; a small list's room stays for the fields added next, so a connection's
  // headers stop allocating once its first request has been through.
  void Clear();
  bool Empty() const { return fields_.empty(); }

  std::span<const Field> Fields() const { return fields_; }

 private:
  void append(std::string_view name, std::string_view value);
  // Makes room for need more bytes of text by moving the live fields' texts to a larger block;
  // returns the block left, which the caller keeps while it copies texts that may be views of it.
  std::unique_ptr<char[]> grow(std::size_t need);
  // Copies text into the room, which holds it.
  std::string_view copy(std::string_view text);
  template <class Match>
  void drop(std::size_t from, Match match);

  std::vector<Field> fields_;
  // The texts of the fields, one after the other; what Set or Del left behind waits for the
  // next growth or Clear.
  std::unique_ptr<char[]> text_;
  std::size_t used_ = 0;
  std::size_t room_ = 0;
};

namespace detail {
bool EqualFoldSameSize(const char* a, const char* b, std::size_t size);
}

// ASCII case-insensitive equality of two header names; most names differ in length, which is
// told here without a call.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && detail::EqualFoldSameSize(a.data(), b.data(), a.size());
}

}  // namespace http
