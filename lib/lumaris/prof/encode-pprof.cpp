// A profile as gzip-compressed profile.proto: its samples, every location symbolized (functions,
// files, lines, inlined frames), and the process's executable mappings.
#include <lumaris/prof/profile.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <lumaris/io/fd.h>
#include <lumaris/prof/profile-detail.h>
#include <lumaris/prof/protobuf.h>
#include <lumaris/stack/stack.h>
#include <lumaris/strings/hex.h>
#include <lumaris/zip/encoder.h>

namespace prof {
namespace {

using detail::frameAddress;

// zlib's default: the tools read profiles far more often than the server writes them.
constexpr int kCompressionLevel = 6;

// profile.proto field numbers.
namespace field {
constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5,
              kStringTable = 6, kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11, kPeriod = 12,
              kComment = 13, kDefaultSampleType = 14;
constexpr int kValueTypeType = 1, kValueTypeUnit = 2;
constexpr int kSampleLocation = 1, kSampleValue = 2, kSampleLabel = 3;
constexpr int kLabelKey = 1, kLabelStr = 2, kLabelNum = 3;
constexpr int kMappingId = 1, kMappingStart = 2, kMappingLimit = 3, kMappingOffset = 4,
              kMappingFilename = 5, kMappingHasFunctions = 7, kMappingHasFilenames = 8,
              kMappingHasLineNumbers = 9, kMappingHasInlineFrames = 10;
constexpr int kLocationId = 1, kLocationMapping = 2, kLocationAddress = 3, kLocationLine = 4;
constexpr int kLineFunction = 1, kLineLine = 2;
constexpr int kFunctionId = 1, kFunctionName = 2, kFunctionSystemName = 3, kFunctionFilename = 4;
}  // namespace field

struct Mapping {
  std::uint64_t start = 0, limit = 0, offset = 0;
  std::string file;
  // Whether any location lies in it, and what every one of them carries.
  bool located = false, filenames = true, lineNumbers = true;
};

// The executable mappings of the process, in address order.
std::vector<Mapping> executableMappings() {
  std::vector<Mapping> out;
  std::string maps;
  io::ReadFile("/proc/self/maps", maps);
  for (std::string_view rest = maps; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string line(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    unsigned long long start = 0, limit = 0, offset = 0;
    char perms[8] = {};
    int pathAt = 0;
    if (std::sscanf(line.c_str(),
                    "%llx-%llx %7s %llx %*s %*s %n",
                    &start,
                    &limit,
                    perms,
                    &offset,
                    &pathAt) < 4)
      continue;
    if (std::string_view(perms).find('x') == std::string_view::npos) continue;
    Mapping m;
    m.start = start;
    m.limit = limit;
    m.offset = offset;
    if (pathAt > 0) m.file = line.substr(pathAt);
    out.push_back(std::move(m));
  }
  return out;
}

class StringTable {
 public:
  StringTable() { index(""); }
  std::int64_t index(const std::string& s) {
    auto [it, added] = ids_.try_emplace(s, static_cast<std::int64_t>(strings_.size()));
    if (added) strings_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::unordered_map<std::string, std::int64_t> ids_;
  std::vector<std::string> strings_;
};

// The name of code that no symbol table knows: its module and its offset in the module's file,
// so that a reader has nothing left to look up.
std::string placeName(const Mapping* mapping, std::uintptr_t address) {
  std::string name;
  std::uint64_t at = address;
  if (mapping != nullptr) {
    const std::size_t slash = mapping->file.rfind('/');
    name = mapping->file.substr(slash == std::string::npos ? 0 : slash + 1);
    at = address - mapping->start + mapping->offset;
  }
  if (name.empty()) name = "unknown";
  name += '+';
  strings::AppendHexAddress(name, at);
  return name;
}

// The messages of one encoding, written as the samples name their locations: the profile's own
// fields, then the locations and the functions, each written out the first time it is seen.
class PprofWriter {
 public:
  explicit PprofWriter(const Profile& p) : p_(p), mappings_(executableMappings()) {}

  std::string Encode() {
    for (const ValueType& vt : p_.sampleTypes) valueType(field::kSampleType, vt);
    for (const Sample& s : p_.samples) sample(s);
    for (std::size_t i = 0; i < mappings_.size(); ++i) mapping(i);
    std::string body = out_.bytes() + locationsOut_.bytes() + functionsOut_.bytes();
    return zip::Gzip(body + tail(), kCompressionLevel);
  }

 private:
  void valueType(int fieldNumber, const ValueType& vt) {
    proto::Writer m;
    m.int64Field(field::kValueTypeType, strings_.index(vt.type));
    m.int64Field(field::kValueTypeUnit, strings_.index(vt.unit));
    out_.messageField(fieldNumber, m);
  }

  // One line of a location: the frame's function, written out the first time it is seen, and
  // its line. A frame with no file or line leaves those fields out.
  void appendLine(proto::Writer& loc, const stack::Frame& frame) {
    auto [fit, newFunction] =
        functionIds_.try_emplace({frame.function, frame.file}, functionIds_.size() + 1);
    if (newFunction) {
      proto::Writer fn;
      fn.uint64Field(field::kFunctionId, fit->second);
      fn.int64Field(field::kFunctionName, strings_.index(frame.function));
      fn.int64Field(field::kFunctionSystemName, strings_.index(frame.function));
      fn.int64Field(field::kFunctionFilename, strings_.index(frame.file));
      functionsOut_.messageField(field::kFunction, fn);
    }
    proto::Writer line;
    line.uint64Field(field::kLineFunction, fit->second);
    line.int64Field(field::kLineLine, frame.line);
    loc.messageField(field::kLocationLine, line);
  }

  // The id of the location of a code address, written out the first time it is seen.
  std::uint64_t locationId(std::uintptr_t address) {
    auto [it, added] = locationIds_.try_emplace(address, locations_.size() + 1);
    if (!added) return it->second;
    locations_.push_back(address);
    proto::Writer loc;
    loc.uint64Field(field::kLocationId, it->second);
    auto mapping = std::find_if(mappings_.begin(), mappings_.end(), [&](const Mapping& m) {
      return address >= m.start && address < m.limit;
    });
    if (mapping != mappings_.end())
      loc.uint64Field(field::kLocationMapping,
                      static_cast<std::uint64_t>(mapping - mappings_.begin()) + 1);
    loc.uint64Field(field::kLocationAddress, address);
    Mapping* in = mapping != mappings_.end() ? &*mapping : nullptr;
    std::vector<stack::Frame> frames = symbols_.frames(address);
    if (in != nullptr) {
      in->located = true;
      in->filenames =
          in->filenames && !frames.empty() &&
          std::none_of(frames.begin(), frames.end(), [](const auto& f) { return f.file.empty(); });
      in->lineNumbers =
          in->lineNumbers && !frames.empty() &&
          std::none_of(frames.begin(), frames.end(), [](const auto& f) { return f.line == 0; });
    }
    if (frames.empty()) frames.emplace_back();
    for (stack::Frame& frame : frames)
      if (frame.function.empty()) frame.function = placeName(in, address);
    for (const stack::Frame& frame : frames) appendLine(loc, frame);
    locationsOut_.messageField(field::kLocation, loc);
    return it->second;
  }

  // A place named by text is a location of its own, with no code address and no mapping.
  std::uint64_t placeId(const std::string& place) {
    auto [it, added] = placeIds_.try_emplace(place, 0);
    if (!added) return it->second;
    locations_.push_back(0);
    it->second = locations_.size();
    proto::Writer loc;
    loc.uint64Field(field::kLocationId, it->second);
    appendLine(loc, stack::Frame{place, "", 0});
    locationsOut_.messageField(field::kLocation, loc);
    return it->second;
  }

  void sample(const Sample& s) {
    proto::Writer sample;
    std::vector<std::uint64_t> ids;
    ids.reserve(s.stack.size() + s.places.size());
    for (std::size_t i = 0; i < s.stack.size(); ++i)
      ids.push_back(locationId(frameAddress(p_, i, s.stack[i])));
    for (const std::string& place : s.places) ids.push_back(placeId(place));
    sample.packedUint64(field::kSampleLocation, ids);
    // Every sample carries exactly one value per sample type.
    std::vector<std::int64_t> values = s.values;
    values.resize(p_.sampleTypes.size(), 0);
    sample.packedInt64(field::kSampleValue, values);
    for (const auto& [key, num] : s.numLabels) {
      proto::Writer label;
      label.int64Field(field::kLabelKey, strings_.index(key));
      label.int64Field(field::kLabelNum, num);
      sample.messageField(field::kSampleLabel, label);
    }
    for (const auto& [key, str] : s.strLabels) {
      proto::Writer label;
      label.int64Field(field::kLabelKey, strings_.index(key));
      label.int64Field(field::kLabelStr, strings_.index(str));
      sample.messageField(field::kSampleLabel, label);
    }
    out_.messageField(field::kSample, sample);
  }

  void mapping(std::size_t i) {
    const Mapping& m = mappings_[i];
    proto::Writer mapping;
    mapping.uint64Field(field::kMappingId, i + 1);
    mapping.uint64Field(field::kMappingStart, m.start);
    mapping.uint64Field(field::kMappingLimit, m.limit);
    mapping.uint64Field(field::kMappingOffset, m.offset);
    mapping.int64Field(field::kMappingFilename, strings_.index(m.file));
    // Every location carries a function, the module's own or its place: a reader never has to
    // look one up. Files and lines are claimed only where every location has them, and then the
    // debug information was read, inlined calls included.
    mapping.boolField(field::kMappingHasFunctions, m.located);
    mapping.boolField(field::kMappingHasFilenames, m.located && m.filenames);
    mapping.boolField(field::kMappingHasLineNumbers, m.located && m.lineNumbers);
    mapping.boolField(field::kMappingHasInlineFrames, m.located && m.filenames && m.lineNumbers);
    out_.messageField(field::kMapping, mapping);
  }

  // The fields after the samples, mappings, locations and functions; the string table comes
  // last: by then every string above is in it.
  std::string tail() {
    proto::Writer tail;
    tail.int64Field(field::kTimeNanos, p_.timeNanos);
    tail.int64Field(field::kDurationNanos, p_.durationNanos);
    {
      proto::Writer m;
      m.int64Field(field::kValueTypeType, strings_.index(p_.periodType.type));
      m.int64Field(field::kValueTypeUnit, strings_.index(p_.periodType.unit));
      tail.messageField(field::kPeriodType, m);
    }
    tail.int64Field(field::kPeriod, p_.period);
    for (const std::string& c : p_.comments) tail.int64Field(field::kComment, strings_.index(c));
    if (!p_.defaultSampleType.empty())
      tail.int64Field(field::kDefaultSampleType, strings_.index(p_.defaultSampleType));
    for (const std::string& s : strings_.strings()) tail.bytesField(field::kStringTable, s);
    return tail.bytes();
  }

  const Profile& p_;
  stack::KeepDebugInfo keep_;
  StringTable strings_;
  detail::Symbols symbols_;
  std::vector<Mapping> mappings_;
  proto::Writer out_;
  std::unordered_map<std::uintptr_t, std::uint64_t> locationIds_;
  std::vector<std::uintptr_t> locations_;  // addresses in id order (0 for a place named by text)
  std::map<std::tuple<std::string, std::string>, std::uint64_t> functionIds_;
  std::unordered_map<std::string, std::uint64_t> placeIds_;
  proto::Writer functionsOut_, locationsOut_;
};

}  // namespace

std::string EncodePprof(const Profile& p) { return PprofWriter(p).Encode(); }

}  // namespace prof
