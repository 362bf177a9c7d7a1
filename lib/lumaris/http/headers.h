// Header fields of a request or a response: an ordered list of name and value, names compared
// without regard to ASCII letter case, several values per name allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace http {

// A field that is a constant of the program, written as its whole line "Name: value\r\n" and
// checked when it is compiled (a name of visible ASCII without ":", a value without line breaks
// or NULs, none of the fields the server writes itself); setting it copies no text, and a
// response head copies its line as it stands.
class FixedField {
 public:
  consteval FixedField(const char* line) : line_(line) {
    std::size_t i = 0;
    for (; line[i] != ':'; ++i) {
      if (line[i] <= ' ' || line[i] >= 0x7f) throw "a field name is visible ASCII up to \": \"";
    }
    nameSize_ = i;
    if (nameSize_ == 0 || line[i + 1] != ' ') throw "a fixed field is \"Name: value\\r\\n\"";
    for (i += 2; line[i] != '\r'; ++i) {
      if (line[i] == '\n' || line[i] == '\0') throw "a field value holds no line break or NUL";
    }
    valueSize_ = i - nameSize_ - 2;
    if (line[i + 1] != '\n' || line[i + 2] != '\0') throw "a fixed field ends with \"\\r\\n\"";
    for (const char* own : {"date", "connection", "content-length", "transfer-encoding"}) {
      if (sameName(own)) throw "the server writes this field itself";
    }
  }

  constexpr std::string_view Name() const { return {line_, nameSize_}; }
  constexpr std::string_view Value() const { return {line_ + nameSize_ + 2, valueSize_}; }

 private:
  consteval bool sameName(const char* lower) const {
    std::size_t i = 0;
    for (; i < nameSize_ && lower[i] != '\0'; ++i) {
      char c = line_[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
    }
    return i == nameSize_ && lower[i] == '\0';
  }

  const char* line_;
  std::size_t nameSize_ = 0;
  std::size_t valueSize_ = 0;
};

class Headers {
 public:
  // A field's texts are the list's own, or a FixedField's: they stay valid until the list next
  // changes.
  struct Field {
    std::string_view name;
    std::string_view value;
    // The texts are a FixedField's: checked, and followed by the end of its line.
    bool fixed = false;
  };

  Headers() = default;
  // A copy takes the fields only, not the room kept for reuse.
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&& other) noexcept;
  Headers& operator=(Headers&& other) noexcept;
  ~Headers() = default;

  // The first value of name, or the empty text when there is none.
  std::string_view Get(std::string_view name) const {
    return mayHave(name) ? find(name) : std::string_view{};
  }
  bool Has(std::string_view name) const { return mayHave(name) && has(name); }
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces all values of name by value.
  void Set(std::string_view name, std::string_view value);
  void Set(FixedField field);
  void Add(std::string_view name, std::string_view value);
  // Adds fields whose texts all lie in text, which is copied once, not field by field (the field
  // lines of a request's head).
  void AddWithin(std::string_view text, std::span<const Field> fields);
  void Del(std::string_view name);
  // Empties the list; a small list's room stays for the fields added next, so a connection's
  // headers stop allocating once its first request has been through.
  void Clear();
  bool Empty() const { return fields_.empty(); }

  std::span<const Field> Fields() const { return fields_; }

 private:
  // One of 64 bits for a name, from its length and its first and last bytes, letters folded to
  // lower case: names that are equal but for case have the same bit.
  static constexpr std::uint64_t nameBit(std::string_view name) {
    if (name.empty()) return 1;
    const auto fold = [](char c) { return static_cast<unsigned char>(c) | 0x20U; };
    return std::uint64_t{1} << ((name.size() * 11 + fold(name.front()) * 22 + fold(name.back())) &
                                63);
  }
  // False when no field is named name; most look-ups are for fields a message does not carry,
  // and a name given as a literal has its bit computed when compiled.
  bool mayHave(std::string_view name) const { return (names_ & nameBit(name)) != 0; }
  std::string_view find(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every field enters the list here, so that names_ holds its bit.
  void keep(Field f) {
    fields_.push_back(f);
    names_ |= nameBit(f.name);
  }
  void append(std::string_view name, std::string_view value);
  // Makes room for need more bytes of text by moving the live fields' texts to a larger block;
  // returns the block left, which the caller keeps while it copies texts that may be views of it.
  std::unique_ptr<char[]> grow(std::size_t need);
  // Copies text into the room, which holds it.
  std::string_view copy(std::string_view text);
  template <class Match>
  void drop(std::size_t from, Match match);
  // Calls replace with the first field named name and takes the others of that name out of the
  // list; calls append when there is none.
  template <class Replace, class Append>
  void setOne(std::string_view name, Replace replace, Append append);

  std::vector<Field> fields_;
  // The texts of the fields, one after the other; what Set or Del left behind waits for the
  // next growth or Clear.
  std::unique_ptr<char[]> text_;
  std::size_t used_ = 0;
  std::size_t room_ = 0;
  // The nameBit of every field added since the last Clear; those of fields deleted may stay.
  std::uint64_t names_ = 0;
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
