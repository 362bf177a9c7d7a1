/*
 * Checks the protobuf writer byte by byte against encodings written out by hand, without a decoder
 * that could share its mistakes. Each test fills a fresh Writer and compares its whole buffer, so
 * stray or missing bytes show up as well.
 */
#include <lumaris/prof/protobuf.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace prof::proto {
namespace {

// Going through unsigned char keeps bytes from 0x80 up positive where char is signed, and ints
// print as numbers when a comparison fails.
std::vector<int> bytesOf(const Writer& w) {
  std::vector<int> out;
  for (unsigned char c : w.bytes()) out.push_back(c);
  return out;
}

TEST(ProtobufWriter, VarintsAcrossByteBoundaries) {
  // The values sit where the length changes: 127 still fits seven bits, 128 needs a second byte,
  // 16384 a third, and the largest 64-bit value takes ten.
  struct Case {
    std::uint64_t value;
    std::vector<int> bytes;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {0xffffffffffffffffull, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const Case& c : cases) {
    Writer w;
    w.varint(c.value);
    EXPECT_EQ(bytesOf(w), c.bytes) << c.value;
  }
}

TEST(ProtobufWriter, ScalarFieldsAndDefaults) {
  Writer w;
  w.uint64Field(1, 150);  // the classic example: 08 96 01
  w.uint64Field(2, 0);    // default: left out
  // The key is 7 << 3 with wire type 0, so 0x38.
  w.boolField(7, true);
  w.boolField(8, false);
  w.int64Field(3, -1);  // two's complement, ten bytes
  // The fields' bytes, then the ten of -1.
  // clang-format off
  EXPECT_EQ(bytesOf(w), (std::vector<int>{0x08, 0x96, 0x01, 0x38, 0x01, 0x18,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  // clang-format on
}

TEST(ProtobufWriter, LengthDelimitedAndNested) {
  Writer inner;
  inner.uint64Field(1, 150);
  Writer w;
  w.bytesField(6, "");  // empty strings stay: their position in a repeated field counts
  w.bytesField(6, "ab");
  // The key is 3 << 3 | 2 = 0x1a, then the length 3 and the inner bytes unchanged.
  w.messageField(3, inner);
  EXPECT_EQ(bytesOf(w),
            (std::vector<int>{0x32, 0x00, 0x32, 0x02, 'a', 'b', 0x1a, 0x03, 0x08, 0x96, 0x01}));
}

TEST(ProtobufWriter, PackedRepeated) {
  Writer w;
  std::vector<std::uint64_t> ids = {3, 270, 86942};
  // One key, 0x22, and one length for the run: 1 + 2 + 3 = 6 bytes.
  w.packedUint64(4, ids);
  std::vector<std::int64_t> values = {1, -2};
  // The length is 0x0b: one byte for 1 and ten for -2.
  w.packedInt64(2, values);
  w.packedUint64(5, {});  // nothing to write
  EXPECT_EQ(bytesOf(w),
            (std::vector<int>{0x22, 0x06, 0x03, 0x8e, 0x02, 0x9e, 0xa7, 0x05, 0x12, 0x0b, 0x01,
                              0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
}

}  // namespace
}  // namespace prof::proto
