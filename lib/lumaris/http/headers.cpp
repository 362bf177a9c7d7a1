#include <lumaris/http/headers.h>

#include <algorithm>
#include <utility>

#include <lumaris/strings/ascii.h>

namespace http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && strings::LowerAscii(a[i]) != strings::LowerAscii(b[i])) return false;
  }
  return true;
}

Headers::Headers(const Headers& other)
    : fields_(other.Fields().begin(), other.Fields().end()), size_(other.size_) {}

Headers& Headers::operator=(const Headers& other) {
  if (this != &other) {
    Clear();
    for (const Field& f : other.Fields()) append(f.name, f.value);
  }
  return *this;
}

Headers::Headers(Headers&& other) noexcept
    : fields_(std::move(other.fields_)), size_(std::exchange(other.size_, 0)) {}

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this != &other) {
    fields_ = std::move(other.fields_);
    size_ = std::exchange(other.size_, 0);
    other.fields_.clear();
  }
  return *this;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : Fields()) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : Fields()) {
    if (EqualFold(f.name, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : Fields()) {
    if (EqualFold(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

template <class Match>
void Headers::drop(std::size_t from, Match match) {
  std::size_t kept = from;
  for (std::size_t i = from; i < size_; ++i) {
    if (match(fields_[i])) continue;
    if (i != kept) std::swap(fields_[i], fields_[kept]);
    ++kept;
  }
  size_ = kept;
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto named = [&](const Field& f) { return EqualFold(f.name, name); };
  for (std::size_t i = 0; i < size_; ++i) {
    if (!named(fields_[i])) continue;
    fields_[i].value.assign(value);
    drop(i + 1, named);
    return;
  }
  append(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { append(name, value); }

void Headers::append(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) {
    fields_.push_back({std::string(name), std::string(value)});
  } else {
    Field& f = fields_[size_];
    f.name.assign(name);
    f.value.assign(value);
  }
  ++size_;
}

void Headers::Clear() {
  // Only small texts are kept, and not too many: one large request must not pin its memory.
  constexpr std::size_t kSpareFields = 32;
  constexpr std::size_t kSpareText = 256;
  if (fields_.size() > kSpareFields) {
    fields_.resize(kSpareFields);
    fields_.shrink_to_fit();
  }
  // Fields beyond the list were looked at when it last shrank.
  for (std::size_t i = 0; i < size_ && i < fields_.size(); ++i) {
    Field& f = fields_[i];
    if (f.name.capacity() > kSpareText) std::string().swap(f.name);
    if (f.value.capacity() > kSpareText) std::string().swap(f.value);
  }
  size_ = 0;
}

void Headers::Del(std::string_view name) {
  drop(0, [&](const Field& f) { return EqualFold(f.name, name); });
}

}  // namespace http
