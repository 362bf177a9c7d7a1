// The text form of a profile for people: its totals, then each sample's stack symbolized.
#include <lumaris/prof/profile.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include <lumaris/prof/profile-detail.h>
#include <lumaris/stack/stack.h>
#include <lumaris/strings/hex.h>

namespace prof {
namespace {

using detail::frameAddress;
using detail::Symbols;

template <typename T>
void appendNumber(std::string& out, T v) {
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion fits and its
  // error code is not looked at.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// Samples that agree in stack and labels are one entry of the text form.
using SampleKey = std::tuple<std::vector<std::uintptr_t>, std::vector<std::string>,
                             std::vector<std::pair<std::string, std::int64_t>>,
                             std::vector<std::pair<std::string, std::string>>>;
// Labels compare in their stored order: the same labels in another order make a separate entry.
SampleKey keyOf(const Sample& s) { return {s.stack, s.places, s.numLabels, s.strLabels}; }

// Merges samples with equal keys, in order of first appearance.
std::vector<Sample> merged(const std::vector<Sample>& samples, std::size_t width) {
  // Holds positions in out, not pointers, since push_back may move the samples.
  std::map<SampleKey, std::size_t> at;
  std::vector<Sample> out;
  for (const Sample& s : samples) {
    auto [it, added] = at.try_emplace(keyOf(s), out.size());
    if (added) {
      out.push_back(s);
      // Pads missing values with zeros and drops extra ones, so later loops can index up to width
      // unchecked.
      out.back().values.resize(width, 0);
      continue;
    }
    // With two types, {2, 20} followed by {3, 30} for the same key leaves {5, 50} at the first
    // one's position.
    Sample& into = out[it->second];
    for (std::size_t i = 0; i < width && i < s.values.size(); ++i) into.values[i] += s.values[i];
  }
  return out;
}

// Falls back to the last sample type: for samples/count and cpu/nanoseconds that is index 1. With
// no types it returns 0, which is no valid index, so the caller must check the width first.
std::size_t defaultIndex(const Profile& p) {
  return detail::typeIndex(p, p.defaultSampleType)
      .value_or(p.sampleTypes.empty() ? 0 : p.sampleTypes.size() - 1);
}

}  // namespace

// Merges and sorts the samples first, then writes the header lines from the totals, and last one
// block per merged sample: its values and addresses, labels, places and symbolized frames.
std::string EncodeText(const Profile& p, std::string_view name) {
  stack::KeepDebugInfo keep;
  const std::size_t width = p.sampleTypes.size();
  std::vector<Sample> samples = merged(p.samples, width);
  std::size_t order = defaultIndex(p);
  // Largest value first; ties keep their order of first appearance because the sort is stable.
  // With no sample types the width test makes all samples equal and keeps the empty values from
  // being read.
  std::stable_sort(samples.begin(), samples.end(), [&](const Sample& a, const Sample& b) {
    return width > 0 && a.values[order] > b.values[order];
  });
  std::vector<std::int64_t> totals(width, 0);
  for (const Sample& s : samples)
    for (std::size_t i = 0; i < width; ++i) totals[i] += s.values[i];

  std::string out(name);
  out += " profile:";
  // A lone type is written without its name, as in "total 5"; several read "samples/count 5,
  // cpu/nanoseconds 50". With none, the line ends after the colon.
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
    // These are the adjusted addresses, the same ones the frame lines below begin with, so the two
    // can be matched.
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
      // An address without symbols still gets its line, so no frame of the stack goes missing from
      // the text.
      if (frames.empty()) {
        out += "#\t";
        strings::AppendHexAddress(out, address);
        out += "\t??\n";
        continue;
      }
      // Inlined calls give one address several lines, each repeating that address.
      for (std::size_t f = 0; f < frames.size(); ++f) {
        const stack::Frame& frame = frames[f];
        out += "#\t";
        strings::AppendHexAddress(out, address);
        out += '\t';
        out += frame.function.empty() ? std::string("??") : frame.function;
        // The offset belongs to the containing function, the last of the inlined chain.
        if (f + 1 == frames.size()) {
          // An address 0x24 past the function's start gets the offset 0x24; when no function is
          // found, the name stands without one.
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

}  // namespace prof
