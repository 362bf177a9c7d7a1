/*
 * Keeps header fields in a vector searched from the front, so insertion order survives and
 * duplicate names can coexist. Clear moves small fields into spare_, and append, which serves Add
 * and a Set that finds no match, draws from there first. Views from Get and Values point into the
 * stored strings, so a later change to the list can leave them dangling.
 */
#include "lib/http/headers.h"

#include <algorithm>

#include "lib/strings/ascii.h"
#include "lib/strings/reuse.h"

namespace http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && strings::LowerAscii(a[i]) != strings::LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

// Tells a field with an empty value from a missing one, which Get reports alike.
bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
  if (it == fields_.end()) {
    append(name, value);
    return;
  }
  // The first match keeps its position and its spelling, and later ones go: with fields a, b, A,
  // Set("A", v) leaves a, b.
  it->value.assign(value);
  auto rest = std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) { append(name, value); }

void Headers::append(std::string_view name, std::string_view value) {
  if (spare_.fields.empty()) {
    fields_.push_back({std::string(name), std::string(value)});
    return;
  }
  Field f = std::move(spare_.fields.back());
  spare_.fields.pop_back();
  // Assigning reuses the buffers the spare strings already own, so texts that fit need no
  // allocation.
  f.name.assign(name);
  f.value.assign(value);
  fields_.push_back(std::move(f));
}

void Headers::Clear() {
  // Only small texts are kept, and not too many: one large request must not pin its memory.
  constexpr std::size_t kSpareFields = 32;
  constexpr std::size_t kSpareText = 256;
  for (Field& f : fields_) {
    if (spare_.fields.size() >= kSpareFields) break;
    // Capacity is tested, not length, because a short text may sit in a large buffer.
    if (f.name.capacity() <= kSpareText && f.value.capacity() <= kSpareText) spare_.fields.push_back(std::move(f));
  }
  strings::ClearForReuse(fields_);
}

void Headers::Del(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
  fields_.erase(rest, fields_.end());
}

}  // namespace http
