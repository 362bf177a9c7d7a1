/*
 * Keeps a message's fields as views into one text block that the list owns, or into a program
 * constant for fixed fields. New text goes through append or AddWithin, which call grow when the
 * block lacks room, copy the text in and record the views with keep. Set and Del rewrite or remove
 * views and may leave dead bytes behind. A look-up tests the name bits first, then scans the
 * fields in order. Since grow points the views at a new block, block and views have to change
 * together.
 */
#include <lumaris/http/headers.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <lumaris/strings/ascii.h>
#include <lumaris/strings/short-copy.h>

namespace http {

namespace {

// The least room a list takes, enough for the fields of a plain request or response.
constexpr std::size_t kMinRoom = 128;

// Fixed fields count as nothing: their text lies outside the block.
std::size_t textSize(std::span<const Headers::Field> fields) {
  std::size_t n = 0;
  for (const auto& f : fields) n += f.fixed ? 0 : f.name.size() + f.value.size();
  return n;
}

}  // namespace

// Both texts must hold size bytes; EqualFold compares the lengths first.
bool detail::EqualFoldSameSize(const char* a, const char* b, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i] && strings::LowerAscii(a[i]) != strings::LowerAscii(b[i])) return false;
  }
  return true;
}

Headers::Headers(const Headers& other) { *this = other; }

Headers& Headers::operator=(const Headers& other) {
  if (this != &other) {
    // Adding the fields anew also rebuilds names_ without the bits of fields deleted from other.
    Clear();
    for (const Field& f : other.Fields()) {
      if (f.fixed) keep(f);
      else append(f.name, f.value);
    }
  }
  return *this;
}

// The views stay valid because the block itself does not move. With used_ and room_ at 0, the
// emptied list allocates at its next append instead of writing through a null text_.
Headers::Headers(Headers&& other) noexcept
    : fields_(std::move(other.fields_)),
      text_(std::move(other.text_)),
      used_(std::exchange(other.used_, 0)),
      room_(std::exchange(other.room_, 0)),
      names_(std::exchange(other.names_, 0)) {
  other.fields_.clear();
}

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this != &other) {
    fields_ = std::move(other.fields_);
    text_ = std::move(other.text_);
    used_ = std::exchange(other.used_, 0);
    room_ = std::exchange(other.room_, 0);
    names_ = std::exchange(other.names_, 0);
    other.fields_.clear();
  }
  return *this;
}

std::string_view Headers::find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(
      fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  if (!mayHave(name)) return out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

std::unique_ptr<char[]> Headers::grow(std::size_t need) {
  // Twice what the live texts and the new one take: the room grows by doubling, and what Set
  // and Del left behind is not carried over.
  const std::size_t room = std::max(kMinRoom, 2 * (textSize(fields_) + need));
  // With 100 live bytes and 50 needed the new block has 300; with 10 and 20 it has the minimum of
  // 128. The views still point into old while the loop below copies from them.
  std::unique_ptr<char[]> old = std::exchange(text_, std::make_unique_for_overwrite<char[]>(room));
  room_ = room;
  used_ = 0;
  for (Field& f : fields_) {
    if (!f.fixed) f = {copy(f.name), copy(f.value)};
  }
  return old;
}

namespace {

// Out of line: inlined into each place a field is added, the copy cost about 55 instructions a
// request more.
[[gnu::noinline]] void copyText(char* at, std::string_view text) { strings::CopyShort(at, text); }

}  // namespace

std::string_view Headers::copy(std::string_view text) {
  char* at = text_.get() + used_;
  copyText(at, text);
  used_ += text.size();
  return {at, text.size()};
}

void Headers::append(std::string_view name, std::string_view value) {
  std::unique_ptr<char[]> old;
  // used_ never exceeds room_, so the difference cannot wrap. Holding old until the end lets name
  // and value be views of this list's own text.
  if (room_ - used_ < name.size() + value.size()) old = grow(name.size() + value.size());
  std::string_view kept = copy(name);
  keep({kept, copy(value)});
}

template <class Match>
void Headers::drop(std::size_t from, Match match) {
  // The order of the remaining fields is kept. Their names_ bits are not recomputed, so mayHave
  // may still say yes for a dropped name and the scan then finds nothing.
  fields_.erase(
      std::remove_if(fields_.begin() + static_cast<std::ptrdiff_t>(from), fields_.end(), match),
      fields_.end());
}

template <class Replace, class Append>
void Headers::setOne(std::string_view name, Replace replace, Append append) {
  auto named = [&](const Field& f) { return EqualFold(f.name, name); };
  if (mayHave(name)) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!named(fields_[i])) continue;
      replace(fields_[i]);
      // The first match keeps its position: setting A to 9 in "A: 1, B: 2, a: 3" leaves "A: 9, B:
      // 2".
      drop(i + 1, named);
      return;
    }
  }
  append();
}

void Headers::Set(std::string_view name, std::string_view value) {
  setOne(
      name,
      [&](Field& f) {
        if (!f.fixed && value.size() <= f.value.size()) {
          // A value no longer than the one it replaces takes its place.
          char* place = const_cast<char*>(f.value.data());
          // memmove, because value may overlap the text it replaces.
          if (!value.empty()) std::memmove(place, value.data(), value.size());
          f.value = {place, value.size()};
          return;
        }
        std::unique_ptr<char[]> old;
        if (room_ - used_ < value.size()) old = grow(value.size());
        f.value = copy(value);
        // The name may still view the constant; from now on textSize counts it and the next grow
        // copies it into the block.
        f.fixed = false;
      },
      [&] { append(name, value); });
}

void Headers::Set(FixedField field) {
  const Field fixed{field.Name(), field.Value(), true};
  setOne(
      fixed.name, [&](Field& f) { f = fixed; }, [&] { keep(fixed); });
}

void Headers::Add(std::string_view name, std::string_view value) { append(name, value); }

void Headers::AddWithin(std::string_view text, std::span<const Field> fields) {
  std::unique_ptr<char[]> old;
  if (room_ - used_ < text.size()) old = grow(text.size());
  // Each view is moved over by its offset: a name at byte 6 of text lies at kept + 6. Separators
  // between the fields are copied too, until a later grow leaves them out.
  const char* const kept = copy(text).data();
  auto within = [&](std::string_view part) {
    return std::string_view(kept + (part.data() - text.data()), part.size());
  };
  fields_.reserve(fields_.size() + fields.size());
  for (const Field& f : fields) keep({within(f.name), within(f.value)});
}

void Headers::Clear() {
  // A small list's room is kept, not a large one's: one large request must not pin its memory.
  constexpr std::size_t kSpareFields = 32;
  constexpr std::size_t kSpareRoom = 4096;
  // clear() alone would keep the vector's capacity; the swap frees it.
  if (fields_.capacity() > kSpareFields) std::vector<Field>().swap(fields_);
  fields_.clear();
  if (room_ > kSpareRoom) {
    text_.reset();
    room_ = 0;
  }
  used_ = 0;
  names_ = 0;
}

void Headers::Del(std::string_view name) {
  if (mayHave(name)) drop(0, [&](const Field& f) { return EqualFold(f.name, name); });
}

}  // namespace http
