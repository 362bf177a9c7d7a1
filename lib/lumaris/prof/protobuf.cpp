/*
 * Appends protocol-buffer wire bytes to one growing string, in the order of the calls. Plain
 * fields put a tag before their payload, both built on varint. Nested messages and packed lists
 * are first collected in a Writer of their own, because their byte length has to precede them.
 */
#include <lumaris/prof/protobuf.h>

namespace prof::proto {

void Writer::varint(std::uint64_t value) {
  // Seven bits go into each byte, lowest group first, with the high bit marking that more follow:
  // 300 becomes 0xac 0x02.
  while (value >= 0x80) {
    out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

void Writer::tag(int field, WireType type) {
  varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}

void Writer::uint64Field(int field, std::uint64_t value) {
  if (value == 0) return;
  tag(field, kVarint);
  varint(value);
}

void Writer::int64Field(int field, std::int64_t value) {
  // int64 (not sint64): negative numbers take their two's complement, ten bytes.
  uint64Field(field, static_cast<std::uint64_t>(value));
}

void Writer::boolField(int field, bool value) { uint64Field(field, value ? 1 : 0); }

void Writer::bytesField(int field, std::string_view value) {
  tag(field, kLengthDelimited);
  varint(value.size());
  out_.append(value);
}

void Writer::messageField(int field, const Writer& message) { bytesField(field, message.out_); }

void Writer::packedUint64(int field, std::span<const std::uint64_t> values) {
  if (values.empty()) return;
  Writer body;
  // Goes through varint, not uint64Field, so that zeros inside the list keep their place.
  for (std::uint64_t v : values) body.varint(v);
  messageField(field, body);
}

void Writer::packedInt64(int field, std::span<const std::int64_t> values) {
  if (values.empty()) return;
  Writer body;
  for (std::int64_t v : values) body.varint(static_cast<std::uint64_t>(v));
  messageField(field, body);
}

}  // namespace prof::proto
