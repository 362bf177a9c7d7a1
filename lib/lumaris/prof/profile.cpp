#include <lumaris/prof/profile.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <tuple>
#include <unordered_map>

#include <lumaris/io/fd.h>
#include <lumaris/prof/protobuf.h>
#include <lumaris/stack/stack.h>
#include <lumaris/strings/hex.h>
#include <lumaris/zip/encoder.h>

namespace prof {
namespace {

// zlib's default: the tools read profiles far more often than the server writes them.
constexpr int kCompressionLevel = 6;

// profile.proto field numbers.
namespace field {
constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5,
              kStringTable = 6, kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11,
              kPeriod = 12, kComment = 13, kDefaultSampleType = 14;
constexpr int kValueTypeType = 1, kValueTypeUnit = 2;
constexpr int kSampleLocation = 1, kSampleValue = 2, kSampleLabel = 3;
constexpr int kLabelKey = 1, kLabelStr = 2, kLabelNum = 3;
constexpr int kMappingId = 1, kMappingStart = 2, kMappingLimit = 3, kMappingOffset = 4,
              kMappingFilename = 5, kMappingHasFunctions = 7, kMappingHasFilenames = 8,
              kMappingHasLineNumbers = 9, kMappingHasInlineFrames = 10;
constexpr int kLocationId = 1, kLocationMapping = 2, kLocationAddress = 3, kLocationLine = 4;
constexpr int kLineFunction = 1, kLineLine = 2;
constexpr int kFunctionId = 1, kFunctionName = 2, kFunctionSystemName = 3,
              kFunctionFilename = 4;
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
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &limit, perms, &offset,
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

// Symbolizes each address once per encoding.
class Symbols {
 public:
  const std::vector<stack::Frame>& frames(std::uintptr_t address) {
    auto it = cache_.find(address);
    if (it == cache_.end()) it = cache_.emplace(address, stack::Symbolize(address)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::uintptr_t, std::vector<stack::Frame>> cache_;
};

// The address a frame is stored and symbolized at: return addresses move onto their call.
std::uintptr_t frameAddress(const Profile& p, std::size_t index, std::uintptr_t pc) {
  return p.returnAddresses && index > 0 && pc > 0 ? pc - 1 : pc;
}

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

template <typename T>
void appendNumber(std::string& out, T v) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// Samples that agree in stack and labels are one entry of the text form.
using SampleKey = std::tuple<std::vector<std::uintptr_t>, std::vector<std::string>,
                             std::vector<std::pair<std::string, std::int64_t>>,
                             std::vector<std::pair<std::string, std::string>>>;
SampleKey keyOf(const Sample& s) { return {s.stack, s.places, s.numLabels, s.strLabels}; }

// Merges samples with equal keys, in order of first appearance.
std::vector<Sample> merged(const std::vector<Sample>& samples, std::size_t width) {
  std::map<SampleKey, std::size_t> at;
  std::vector<Sample> out;
  for (const Sample& s : samples) {
    auto [it, added] = at.try_emplace(keyOf(s), out.size());
    if (added) {
      out.push_back(s);
      out.back().values.resize(width, 0);
      continue;
    }
    Sample& into = out[it->second];
    for (std::size_t i = 0; i < width && i < s.values.size(); ++i) into.values[i] += s.values[i];
  }
  return out;
}

// Where a sample was taken: its stack, in code or in places named by text. Deltas pair by it.
using StackKey = std::pair<std::vector<std::uintptr_t>, std::vector<std::string>>;

// The samples of one stack added up (each side's with its sign), labels kept as the first one
// had them and narrowed to what every later one shares.
struct StackTotal {
  Sample sample;
  std::vector<std::int64_t> values;
  bool sized = false;  // some sample of the stack said its object size
};

template <typename Label>
void keepShared(std::vector<Label>& kept, const std::vector<Label>& other) {
  std::erase_if(kept, [&](const Label& l) { return std::find(other.begin(), other.end(), l) == other.end(); });
}

std::optional<std::size_t> typeIndex(const Profile& p, std::string_view type) {
  for (std::size_t i = 0; i < p.sampleTypes.size(); ++i)
    if (p.sampleTypes[i].type == type) return i;
  return std::nullopt;
}

std::size_t defaultIndex(const Profile& p) {
  return typeIndex(p, p.defaultSampleType).value_or(p.sampleTypes.empty() ? 0 : p.sampleTypes.size() - 1);
}

}  // namespace

std::string EncodePprof(const Profile& p) {
  stack::KeepDebugInfo keep;
  StringTable strings;
  Symbols symbols;
  std::vector<Mapping> mappings = executableMappings();
  proto::Writer out;

  auto valueType = [&](int fieldNumber, const ValueType& vt) {
    proto::Writer m;
    m.int64Field(field::kValueTypeType, strings.index(vt.type));
    m.int64Field(field::kValueTypeUnit, strings.index(vt.unit));
    out.messageField(fieldNumber, m);
  };
  for (const ValueType& vt : p.sampleTypes) valueType(field::kSampleType, vt);

  std::unordered_map<std::uintptr_t, std::uint64_t> locationIds;
  std::vector<std::uintptr_t> locations;  // addresses in id order (0 for a place named by text)
  std::map<std::tuple<std::string, std::string>, std::uint64_t> functionIds;
  proto::Writer functionsOut, locationsOut;

  // One line of a location: the frame's function, written out the first time it is seen, and
  // its line. A frame with no file or line leaves those fields out.
  auto appendLine = [&](proto::Writer& loc, const stack::Frame& frame) {
    auto [fit, newFunction] = functionIds.try_emplace({frame.function, frame.file}, functionIds.size() + 1);
    if (newFunction) {
      proto::Writer fn;
      fn.uint64Field(field::kFunctionId, fit->second);
      fn.int64Field(field::kFunctionName, strings.index(frame.function));
      fn.int64Field(field::kFunctionSystemName, strings.index(frame.function));
      fn.int64Field(field::kFunctionFilename, strings.index(frame.file));
      functionsOut.messageField(field::kFunction, fn);
    }
    proto::Writer line;
    line.uint64Field(field::kLineFunction, fit->second);
    line.int64Field(field::kLineLine, frame.line);
    loc.messageField(field::kLocationLine, line);
  };

  auto locationId = [&](std::uintptr_t address) {
    auto [it, added] = locationIds.try_emplace(address, locations.size() + 1);
    if (!added) return it->second;
    locations.push_back(address);
    proto::Writer loc;
    loc.uint64Field(field::kLocationId, it->second);
    auto mapping = std::find_if(mappings.begin(), mappings.end(), [&](const Mapping& m) {
      return address >= m.start && address < m.limit;
    });
    if (mapping != mappings.end())
      loc.uint64Field(field::kLocationMapping,
                      static_cast<std::uint64_t>(mapping - mappings.begin()) + 1);
    loc.uint64Field(field::kLocationAddress, address);
    Mapping* in = mapping != mappings.end() ? &*mapping : nullptr;
    std::vector<stack::Frame> frames = symbols.frames(address);
    if (in != nullptr) {
      in->located = true;
      in->filenames = in->filenames && !frames.empty() &&
                      std::none_of(frames.begin(), frames.end(), [](const auto& f) { return f.file.empty(); });
      in->lineNumbers = in->lineNumbers && !frames.empty() &&
                        std::none_of(frames.begin(), frames.end(), [](const auto& f) { return f.line == 0; });
    }
    if (frames.empty()) frames.emplace_back();
    for (stack::Frame& frame : frames)
      if (frame.function.empty()) frame.function = placeName(in, address);
    for (const stack::Frame& frame : frames) appendLine(loc, frame);
    locationsOut.messageField(field::kLocation, loc);
    return it->second;
  };

  // A place named by text is a location of its own, with no code address and no mapping.
  std::unordered_map<std::string, std::uint64_t> placeIds;
  auto placeId = [&](const std::string& place) {
    auto [it, added] = placeIds.try_emplace(place, 0);
    if (!added) return it->second;
    locations.push_back(0);
    it->second = locations.size();
    proto::Writer loc;
    loc.uint64Field(field::kLocationId, it->second);
    appendLine(loc, stack::Frame{place, "", 0});
    locationsOut.messageField(field::kLocation, loc);
    return it->second;
  };

  for (const Sample& s : p.samples) {
    proto::Writer sample;
    std::vector<std::uint64_t> ids;
    ids.reserve(s.stack.size() + s.places.size());
    for (std::size_t i = 0; i < s.stack.size(); ++i)
      ids.push_back(locationId(frameAddress(p, i, s.stack[i])));
    for (const std::string& place : s.places) ids.push_back(placeId(place));
    sample.packedUint64(field::kSampleLocation, ids);
    // Every sample carries exactly one value per sample type.
    std::vector<std::int64_t> values = s.values;
    values.resize(p.sampleTypes.size(), 0);
    sample.packedInt64(field::kSampleValue, values);
    for (const auto& [key, num] : s.numLabels) {
      proto::Writer label;
      label.int64Field(field::kLabelKey, strings.index(key));
      label.int64Field(field::kLabelNum, num);
      sample.messageField(field::kSampleLabel, label);
    }
    for (const auto& [key, str] : s.strLabels) {
      proto::Writer label;
      label.int64Field(field::kLabelKey, strings.index(key));
      label.int64Field(field::kLabelStr, strings.index(str));
      sample.messageField(field::kSampleLabel, label);
    }
    out.messageField(field::kSample, sample);
  }

  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const Mapping& m = mappings[i];
    proto::Writer mapping;
    mapping.uint64Field(field::kMappingId, i + 1);
    mapping.uint64Field(field::kMappingStart, m.start);
    mapping.uint64Field(field::kMappingLimit, m.limit);
    mapping.uint64Field(field::kMappingOffset, m.offset);
    mapping.int64Field(field::kMappingFilename, strings.index(m.file));
    // Every location carries a function, the module's own or its place: a reader never has to
    // look one up. Files and lines are claimed only where every location has them, and then the
    // debug information was read, inlined calls included.
    mapping.boolField(field::kMappingHasFunctions, m.located);
    mapping.boolField(field::kMappingHasFilenames, m.located && m.filenames);
    mapping.boolField(field::kMappingHasLineNumbers, m.located && m.lineNumbers);
    mapping.boolField(field::kMappingHasInlineFrames, m.located && m.filenames && m.lineNumbers);
    out.messageField(field::kMapping, mapping);
  }
  std::string body = out.bytes() + locationsOut.bytes() + functionsOut.bytes();

  proto::Writer tail;
  tail.int64Field(field::kTimeNanos, p.timeNanos);
  tail.int64Field(field::kDurationNanos, p.durationNanos);
  {
    proto::Writer m;
    m.int64Field(field::kValueTypeType, strings.index(p.periodType.type));
    m.int64Field(field::kValueTypeUnit, strings.index(p.periodType.unit));
    tail.messageField(field::kPeriodType, m);
  }
  tail.int64Field(field::kPeriod, p.period);
  for (const std::string& c : p.comments) tail.int64Field(field::kComment, strings.index(c));
  if (!p.defaultSampleType.empty())
    tail.int64Field(field::kDefaultSampleType, strings.index(p.defaultSampleType));
  // The string table comes last: by then every string above is in it.
  for (const std::string& s : strings.strings()) tail.bytesField(field::kStringTable, s);
  return zip::Gzip(body + tail.bytes(), kCompressionLevel);
}

std::string EncodeText(const Profile& p, std::string_view name) {
  stack::KeepDebugInfo keep;
  const std::size_t width = p.sampleTypes.size();
  std::vector<Sample> samples = merged(p.samples, width);
  std::size_t order = defaultIndex(p);
  std::stable_sort(samples.begin(), samples.end(), [&](const Sample& a, const Sample& b) {
    return width > 0 && a.values[order] > b.values[order];
  });
  std::vector<std::int64_t> totals(width, 0);
  for (const Sample& s : samples)
    for (std::size_t i = 0; i < width; ++i) totals[i] += s.values[i];

  std::string out(name);
  out += " profile:";
  if (width == 1) {
    out += " total ";
    appendNumber(out, totals[0]);
  } else {
    for (std::size_t i = 0; i < width; ++i) {
      out += i == 0 ? " " : ", ";
      out += p.sampleTypes[i].type + "/" + p.sampleTypes[i].unit + " ";
      appendNumber(out, totals[i]);
    }
  }
  out += '\n';
  if (p.period != 0) {
    out += "# period: ";
    appendNumber(out, p.period);
    out += " " + p.periodType.type + "/" + p.periodType.unit + "\n";
  }
  if (p.durationNanos != 0) {
    out += "# duration: ";
    appendNumber(out, p.durationNanos);
    out += " nanoseconds\n";
  }
  for (const std::string& c : p.comments) out += "# " + c + "\n";

  Symbols symbols;
  for (const Sample& s : samples) {
    out += '\n';
    for (std::size_t i = 0; i < width; ++i) {
      if (i > 0) out += ' ';
      appendNumber(out, s.values[i]);
    }
    out += " @";
    for (std::size_t i = 0; i < s.stack.size(); ++i) {
      out += ' ';
      strings::AppendHexAddress(out, frameAddress(p, i, s.stack[i]));
    }
    out += '\n';
    if (!s.numLabels.empty() || !s.strLabels.empty()) {
      out += "#\tlabels:";
      for (const auto& [key, num] : s.numLabels) {
        out += " " + key + "=";
        appendNumber(out, num);
      }
      for (const auto& [key, str] : s.strLabels) out += " " + key + "=\"" + str + "\"";
      out += '\n';
    }
    for (const std::string& place : s.places) out += "#\t" + place + "\n";
    for (std::size_t i = 0; i < s.stack.size(); ++i) {
      std::uintptr_t address = frameAddress(p, i, s.stack[i]);
      const std::vector<stack::Frame>& frames = symbols.frames(address);
      if (frames.empty()) {
        out += "#\t";
        strings::AppendHexAddress(out, address);
        out += "\t??\n";
        continue;
      }
      for (std::size_t f = 0; f < frames.size(); ++f) {
        const stack::Frame& frame = frames[f];
        out += "#\t";
        strings::AppendHexAddress(out, address);
        out += '\t';
        out += frame.function.empty() ? std::string("??") : frame.function;
        // The offset belongs to the containing function, the last of the inlined chain.
        if (f + 1 == frames.size()) {
          if (std::optional<stack::Function> fn = stack::FunctionAt(address)) {
            out += '+';
            strings::AppendHexAddress(out, address - fn->start);
          }
        }
        out += '\t';
        out += frame.file.empty() ? std::string("??") : frame.file;
        out += ':';
        appendNumber(out, frame.line);
        out += '\n';
      }
    }
  }
  return out;
}

error::Result<Profile> Subtract(const Profile& later, const Profile& earlier) {
  const error::Failure differentTypes{"the profiles have different sample types"};
  if (later.sampleTypes.size() != earlier.sampleTypes.size()) return differentTypes;
  for (std::size_t i = 0; i < later.sampleTypes.size(); ++i)
    if (later.sampleTypes[i].type != earlier.sampleTypes[i].type ||
        later.sampleTypes[i].unit != earlier.sampleTypes[i].unit)
      return differentTypes;
  if (later.returnAddresses != earlier.returnAddresses)
    return error::Failure{"the profiles have different kinds of stack"};
  const std::size_t width = later.sampleTypes.size();

  std::map<StackKey, std::size_t> at;
  std::vector<StackTotal> totals;
  auto add = [&](const Sample& s, std::int64_t sign) {
    auto [it, added] = at.try_emplace(StackKey{s.stack, s.places}, totals.size());
    if (added) totals.push_back(StackTotal{s, std::vector<std::int64_t>(width, 0)});
    StackTotal& total = totals[it->second];
    for (std::size_t i = 0; i < width && i < s.values.size(); ++i) total.values[i] += sign * s.values[i];
    total.sized = total.sized || std::any_of(s.numLabels.begin(), s.numLabels.end(),
                                             [](const auto& l) { return l.first == "bytes"; });
    // Only what every sample of the stack says, on either side, still holds for their difference.
    keepShared(total.sample.numLabels, s.numLabels);
    keepShared(total.sample.strLabels, s.strLabels);
  };
  for (const Sample& s : later.samples) add(s, 1);
  for (const Sample& s : earlier.samples) add(s, -1);

  Profile out = later;
  out.samples.clear();
  const std::optional<std::size_t> objects = typeIndex(later, "alloc_objects");
  const std::optional<std::size_t> space = typeIndex(later, "alloc_space");
  for (StackTotal& total : totals) {
    // A count that only grows can fall between two snapshots only by the scaling of sampled
    // counts; it has not fallen.
    for (std::size_t i = 0; i < width; ++i)
      if (!later.sampleTypes[i].level && total.values[i] < 0) total.values[i] = 0;
    // What did not change between the two is no part of the difference.
    if (std::all_of(total.values.begin(), total.values.end(), [](std::int64_t v) { return v == 0; })) continue;
    Sample s = std::move(total.sample);
    s.values = std::move(total.values);
    std::erase_if(s.numLabels, [](const auto& l) { return l.first == "bytes"; });
    if (total.sized && objects && space && s.values[*objects] > 0)
      s.numLabels.emplace_back("bytes", s.values[*space] / s.values[*objects]);
    out.samples.push_back(std::move(s));
  }
  if (later.timeNanos != 0 && earlier.timeNanos != 0) {
    out.timeNanos = earlier.timeNanos;
    out.durationNanos = later.timeNanos + later.durationNanos - earlier.timeNanos;
  }
  return out;
}

}  // namespace prof
