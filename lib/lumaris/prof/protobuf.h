// A minimal protocol-buffer wire writer: just what profile.proto needs (varints, length-delimited
// fields, packed repeated scalars, nested messages).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace prof::proto {

enum WireType : int { kVarint = 0, kLengthDelimited = 2 };

class Writer {
 public:
  void varint(std::uint64_t value);
  void tag(int field, WireType type);
  // Scalars at their default (zero, false) are left out, as proto3 writers do.
  void uint64Field(int field, std::uint64_t value);
  void int64Field(int field, std::int64_t value);
  void boolField(int field, bool value);
  // Written even when empty: repeated strings keep their position.
  void bytesField(int field, std::string_view value);
  void messageField(int field, const Writer& message);
  void packedUint64(int field, std::span<const std::uint64_t> values);
  void packedInt64(int field, std::span<const std::int64_t> values);

  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

}  // namespace prof::proto
