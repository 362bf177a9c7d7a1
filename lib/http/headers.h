// Header fields of a request or a response: an ordered list of name and value, names compared
// without regard to ASCII letter case, several values per name allowed.
#pragma once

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

  // The first value of name, or the empty text when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces all values of name by value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Empties the list; the texts of small fields are kept for the fields added next, so a
  // connection's headers stop allocating once its first request has been through.
  void Clear();
  bool Empty() const { return fields_.empty(); }

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  // Emptied fields waiting for reuse; never copied with the headers.
  struct Spare {
    std::vector<Field> fields;
    Spare() = default;
    Spare(const Spare&) {}
    Spare& operator=(const Spare&) { return *this; }
    Spare(Spare&&) = default;
    Spare& operator=(Spare&&) = default;
  };
  void append(std::string_view name, std::string_view value);

  std::vector<Field> fields_;
  Spare spare_;
};

// ASCII case-insensitive equality of two header names.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace http
