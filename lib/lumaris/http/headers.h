// Header fields of a request or a response: an ordered list of name and value, names compared
// without regard to ASCII letter case, several values per name allowed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  Headers() = default;
  // A copy takes the fields only, not the texts kept for reuse.
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&& other) noexcept;
  Headers& operator=(Headers&& other) noexcept;

  // The first value of name, or the empty text when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces all values of name by value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Empties the list; the texts of small fields stay in place for the fields added next, so a
  // connection's headers stop allocating once its first request has been through.
  void Clear();
  bool Empty() const { return size_ == 0; }

  std::span<const Field> Fields() const { return {fields_.data(), size_}; }

 private:
  void append(std::string_view name, std::string_view value);
  // Takes the fields from index from on that match out of the list, keeping the order of the
  // others; their texts wait for reuse behind the list.
  template <class Match>
  void drop(std::size_t from, Match match);

  std::vector<Field> fields_;  // the first size_ are the list, the rest wait for reuse
  std::size_t size_ = 0;
};

// ASCII case-insensitive equality of two header names.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace http
