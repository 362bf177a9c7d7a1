// Test-side readers for what the encoders write: gunzip, and a protobuf wire decoder that knows
// just enough of profile.proto to check an encoded profile field by field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/inflate.h"

namespace prof::testing {

// Returns the whole decompressed data. A stream that cannot be inflated to its end throws, which
// gtest reports as a failure of the running test.
inline std::string Gunzip(const std::string& data) {
  auto out = testsupport::Inflate(data, testsupport::kGzipWindow);
  if (!out) throw std::runtime_error("not a complete gzip stream");
  return *out;
}

// One field of a message: a varint, or the bytes of a length-delimited field.
struct Field {
  int number = 0;
  // Holds the value when delimited is false; otherwise the payload is in bytes and this stays 0.
  std::uint64_t varint = 0;
  std::string bytes;
  // Tells the two kinds apart, because a varint of 0 and an empty payload would otherwise look the
  // same.
  bool delimited = false;
};

// Takes one base-128 varint off the front of the view and moves the view past it. Each byte gives
// seven bits, lowest group first: ac 02 is 0x2c + (2 << 7) = 44 + 256 = 300.
inline std::uint64_t ReadVarint(std::string_view& in) {
  std::uint64_t v = 0;
  // Shifts run from 0 to 63, which is ten bytes, as many as a 64-bit value can need. If the tenth
  // byte still has its continuation bit set, the loop ends and the function throws.
  for (int shift = 0; shift < 70; shift += 7) {
    if (in.empty()) throw std::runtime_error("varint cut short");
    auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  throw std::runtime_error("varint too long");
}

// Splits one message into its fields in wire order, without descending into nested messages;
// callers pass the payload of a nested message back in. The view is a copy, so the caller's own is
// not moved.
inline std::vector<Field> ReadMessage(std::string_view in) {
  std::vector<Field> out;
  while (!in.empty()) {
    std::uint64_t key = ReadVarint(in);
    Field f;
    // The key packs the field number above three bits of wire type: 0x1a is field 3 with type 2.
    f.number = static_cast<int>(key >> 3);
    switch (key & 7) {
      case 0: f.varint = ReadVarint(in); break;
      case 2: {
        std::uint64_t n = ReadVarint(in);
        // Must come before the cut below: substr would quietly shorten the piece, and
        // remove_prefix past the end is undefined.
        if (n > in.size()) throw std::runtime_error("length beyond the message");
        // Copied out of the input, so the fields outlive it. Decode depends on this, as it passes
        // a temporary string.
        f.bytes = std::string(in.substr(0, n));
        f.delimited = true;
        in.remove_prefix(n);
        break;
      }
      // Fixed-width and group fields are refused, so an encoder that began to write them would
      // fail here and not be half read.
      default: throw std::runtime_error("unexpected wire type");
    }
    out.push_back(std::move(f));
  }
  return out;
}

// A repeated scalar, packed or not.
inline std::vector<std::uint64_t> Repeated(const std::vector<Field>& fields, int number) {
  std::vector<std::uint64_t> out;
  for (const Field& f : fields) {
    if (f.number != number) continue;
    // An unpacked element arrives as a plain varint field of its own; a delimited one holds a run
    // of varints.
    if (!f.delimited) {
      out.push_back(f.varint);
      continue;
    }
    std::string_view packed = f.bytes;
    while (!packed.empty()) out.push_back(ReadVarint(packed));
  }
  return out;
}

// The last occurrence wins and a missing field gives 0, as protobuf has it for scalars. An
// explicit 0 therefore cannot be told from a field left out.
inline std::uint64_t Scalar(const std::vector<Field>& fields, int number) {
  std::uint64_t v = 0;
  for (const Field& f : fields)
    if (f.number == number && !f.delimited) v = f.varint;
  return v;
}

// Payloads in wire order, empty ones included. The string table needs that: dropping an empty
// entry would shift the index of each string after it.
inline std::vector<std::string> Messages(const std::vector<Field>& fields, int number) {
  std::vector<std::string> out;
  for (const Field& f : fields)
    if (f.number == number && f.delimited) out.push_back(f.bytes);
  return out;
}

// Refers to its function by id, to be looked up in the profile's functions map.
struct DecodedLine {
  std::uint64_t function = 0;
  std::int64_t line = 0;
};
// A mapping of 0 means none; the id itself is never 0 once Decode has accepted it.
struct DecodedLocation {
  std::uint64_t id = 0, mapping = 0, address = 0;
  std::vector<DecodedLine> lines;
};
struct DecodedFunction {
  std::uint64_t id = 0;
  std::string name, systemName, file;
};
struct DecodedMapping {
  std::uint64_t id = 0, start = 0, limit = 0;
  std::string file;
  bool hasFunctions = false;
};
// Numeric and text labels share this type, and the part that was not written keeps its default, ""
// or 0.
struct DecodedLabel {
  std::string key, str;
  std::int64_t num = 0;
};
struct DecodedSample {
  std::vector<std::uint64_t> locations;
  std::vector<std::int64_t> values;
  std::vector<DecodedLabel> labels;
};
// The tables are keyed by the ids in the file. Decode does not check that the ids in samples and
// lines exist; tests find a dangling one through at(), which throws.
struct DecodedProfile {
  std::vector<std::string> strings;
  std::vector<std::pair<std::string, std::string>> sampleTypes;
  std::vector<DecodedSample> samples;
  std::map<std::uint64_t, DecodedLocation> locations;
  std::map<std::uint64_t, DecodedFunction> functions;
  std::map<std::uint64_t, DecodedMapping> mappings;
  std::pair<std::string, std::string> periodType;
  std::int64_t period = 0, timeNanos = 0, durationNanos = 0;
  std::vector<std::string> comments;
  std::string defaultSampleType;
};

// Decodes the gzip-compressed profile; throws on anything malformed, duplicate ids included.
inline DecodedProfile Decode(const std::string& gz) {
  std::vector<Field> top = ReadMessage(Gunzip(gz));
  DecodedProfile p;
  // Read before the rest, since names and units are stored as indexes into this table and the
  // encoder may place it anywhere in the message.
  p.strings = Messages(top, 6);
  // A field left out has index 0, so even that needs a string table with at least one entry.
  auto str = [&](std::uint64_t i) {
    if (i >= p.strings.size()) throw std::runtime_error("string index out of range");
    return p.strings[i];
  };
  auto valueType = [&](const std::string& m) {
    std::vector<Field> f = ReadMessage(m);
    return std::pair{str(Scalar(f, 1)), str(Scalar(f, 2))};
  };
  for (const std::string& m : Messages(top, 1)) p.sampleTypes.push_back(valueType(m));
  for (const std::string& m : Messages(top, 2)) {
    std::vector<Field> f = ReadMessage(m);
    DecodedSample s;
    s.locations = Repeated(f, 1);
    // Negative values travel as 64-bit two's complement: 0xfffffffffffffffe becomes -2 again.
    for (std::uint64_t v : Repeated(f, 2)) s.values.push_back(static_cast<std::int64_t>(v));
    for (const std::string& l : Messages(f, 3)) {
      std::vector<Field> lf = ReadMessage(l);
      s.labels.push_back(
          {str(Scalar(lf, 1)), str(Scalar(lf, 2)), static_cast<std::int64_t>(Scalar(lf, 3))});
    }
    p.samples.push_back(std::move(s));
  }
  for (const std::string& m : Messages(top, 3)) {
    std::vector<Field> f = ReadMessage(m);
    DecodedMapping map{
        Scalar(f, 1), Scalar(f, 2), Scalar(f, 3), str(Scalar(f, 5)), Scalar(f, 7) != 0};
    // emplace reports false when the id is already present, so one condition catches repeats
    // without overwriting the first entry.
    if (map.id == 0 || !p.mappings.emplace(map.id, map).second)
      throw std::runtime_error("mapping id zero or repeated");
  }
  for (const std::string& m : Messages(top, 4)) {
    std::vector<Field> f = ReadMessage(m);
    DecodedLocation loc{Scalar(f, 1), Scalar(f, 2), Scalar(f, 3), {}};
    // The order of the lines is kept, because it carries the inlining order that FunctionsAt
    // returns.
    for (const std::string& l : Messages(f, 4)) {
      std::vector<Field> lf = ReadMessage(l);
      loc.lines.push_back({Scalar(lf, 1), static_cast<std::int64_t>(Scalar(lf, 2))});
    }
    if (loc.id == 0 || !p.locations.emplace(loc.id, loc).second)
      throw std::runtime_error("location id zero or repeated");
  }
  for (const std::string& m : Messages(top, 5)) {
    std::vector<Field> f = ReadMessage(m);
    DecodedFunction fn{Scalar(f, 1), str(Scalar(f, 2)), str(Scalar(f, 3)), str(Scalar(f, 4))};
    if (fn.id == 0 || !p.functions.emplace(fn.id, fn).second)
      throw std::runtime_error("function id zero or repeated");
  }
  p.timeNanos = static_cast<std::int64_t>(Scalar(top, 9));
  p.durationNanos = static_cast<std::int64_t>(Scalar(top, 10));
  // Without this field the period type stays a pair of empty strings.
  if (auto m = Messages(top, 11); !m.empty()) p.periodType = valueType(m.back());
  p.period = static_cast<std::int64_t>(Scalar(top, 12));
  for (std::uint64_t c : Repeated(top, 13)) p.comments.push_back(str(c));
  p.defaultSampleType = str(Scalar(top, 14));
  return p;
}

// The function names of a location, innermost first.
inline std::vector<std::string> FunctionsAt(const DecodedProfile& p, std::uint64_t location) {
  std::vector<std::string> out;
  for (const DecodedLine& l : p.locations.at(location).lines)
    out.push_back(p.functions.at(l.function).name);
  return out;
}

}  // namespace prof::testing
