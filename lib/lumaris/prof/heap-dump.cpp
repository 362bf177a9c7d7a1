/*
 * Turns the text of an allocator heap dump into a Profile. ParseHeapDump reads the sampling
 * interval from the first line, cuts the memory map off the end to learn which addresses are the
 * allocator's own, then walks the lines between, pairing each "@" stack with the "t*:" totals that
 * follow it. The small readers take a string_view by reference and consume what they match from
 * its front, so they chain with && and stop at the first mismatch.
 */
#include <lumaris/prof/heap-dump.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace prof {
namespace {

// The last line may lack its newline: then everything is returned and text becomes empty, which is
// what ends the callers' loops.
std::string_view nextLine(std::string_view& text) {
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
}

// Fails on a missing digit and on overflow alike, with only the leading blanks consumed.
// from_chars takes no "0x" prefix, so callers reading addresses with one must consume it first.
bool readNumber(std::string_view& s, std::uint64_t& out, int base = 10) {
  skipBlanks(s);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  if (ec != std::errc()) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

bool expect(std::string_view& s, std::string_view word) {
  skipBlanks(s);
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

// The live pair stands before the brackets in the dump, the accumulated pair inside them.
struct Counts {
  std::uint64_t liveObjects = 0, liveBytes = 0, everObjects = 0, everBytes = 0;
};

// "t*: <objects>: <bytes> [<objects>: <bytes>]"
bool parseCounts(std::string_view line, Counts& c) {
  return expect(line, "t*:") && readNumber(line, c.liveObjects) && expect(line, ":") &&
         readNumber(line, c.liveBytes) && expect(line, "[") && readNumber(line, c.everObjects) &&
         expect(line, ":") && readNumber(line, c.everBytes) && expect(line, "]");
}

struct Range {
  std::uint64_t start, limit;
};

// Mappings of the allocator itself, from the dump's own memory map.
std::vector<Range> allocatorRanges(std::string_view maps) {
  std::vector<Range> out;
  while (!maps.empty()) {
    std::string_view line = nextLine(maps);
    std::size_t slash = line.rfind('/');
    // Only the file name after the last slash counts, so a directory of that name does not match.
    // Lines with no path, the section's heading among them, are skipped here.
    if (slash == std::string_view::npos || !line.substr(slash + 1).starts_with("libjemalloc"))
      continue;
    Range r{};
    std::string_view s = line;
    if (readNumber(s, r.start, 16) && expect(s, "-") && readNumber(s, r.limit, 16))
      out.push_back(r);
  }
  return out;
}

// Sampled counts stand for count / (1 - exp(-avg / interval)) allocations of average size avg.
std::pair<std::int64_t, std::int64_t> unsample(std::uint64_t objects, std::uint64_t bytes,
                                               std::uint64_t interval) {
  if (objects == 0) return {0, 0};
  double scale = 1;
  // An interval of 0 or 1 leaves the counts as they are, and 0 must not reach the division below.
  if (interval > 1) {
    double avg = static_cast<double>(bytes) / static_cast<double>(objects);
    // With interval 512, 2 objects of 1024 bytes in all average 512, so the scale is 1 / (1 -
    // exp(-1)), about 1.582, giving 3 objects and 1620 bytes.
    scale = 1 / (1 - std::exp(-avg / static_cast<double>(interval)));
  }
  return {std::llround(static_cast<double>(objects) * scale),
          std::llround(static_cast<double>(bytes) * scale)};
}

}  // namespace

std::vector<ValueType> HeapSampleTypes() {
  return {{"alloc_objects", "count"},
          {"alloc_space", "bytes"},
          {"inuse_objects", "count", true},
          {"inuse_space", "bytes", true}};
}

error::Result<Profile> ParseHeapDump(std::string_view text) {
  std::string_view first = nextLine(text);
  std::uint64_t interval = 0;
  // Anything left after the interval makes the line invalid, not just a wrong prefix.
  if (!expect(first, "heap_v2/") || !readNumber(first, interval) || !first.empty())
    return error::Failure{"not a heap dump: bad first line"};

  std::vector<Range> allocator;
  // The map must be read before any stack, because trimming needs its ranges. Searching with the
  // newline matches only at a line start, and at + 1 leaves that newline with the samples.
  if (std::size_t at = text.find("\nMAPPED_LIBRARIES:"); at != std::string_view::npos) {
    allocator = allocatorRanges(text.substr(at + 1));
    text = text.substr(0, at + 1);
  }
  auto inAllocator = [&](std::uint64_t pc) {
    for (const Range& r : allocator)
      if (pc >= r.start && pc < r.limit) return true;
    return false;
  };

  Profile p;
  p.sampleTypes = HeapSampleTypes();
  p.defaultSampleType = "inuse_space";
  p.periodType = {"space", "bytes"};
  p.period = static_cast<std::int64_t>(interval);
  p.returnAddresses = true;

  std::vector<std::uintptr_t> stack;
  bool inBlock = false;
  // The first line is already consumed, so the loop's first increment gives 2 and messages count
  // from the top of the dump.
  std::size_t lineNumber = 1;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    ++lineNumber;
    if (line.empty()) continue;
    if (line.starts_with("@")) {
      line.remove_prefix(1);
      stack.clear();
      skipBlanks(line);
      while (!line.empty()) {
        std::uint64_t pc = 0;
        if (!expect(line, "0x") || !readNumber(line, pc, 16))
          return error::Failure{"heap dump line " + std::to_string(lineNumber) + ": bad stack"};
        stack.push_back(static_cast<std::uintptr_t>(pc));
        skipBlanks(line);
      }
      // Only the unbroken run of allocator frames at the leaf end goes; one deeper in the stack
      // stays. This must precede the decrement below, since trimming decides which frame is the
      // leaf.
      std::size_t own = 0;
      while (own < stack.size() && inAllocator(stack[own])) ++own;
      stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(own));
      // Every frame of the dump is a return address, the leaf too: put it onto its call here,
      // the encoders move the others.
      if (!stack.empty() && stack[0] > 0) --stack[0];
      inBlock = true;
      continue;
    }
    std::string_view rest = line;
    skipBlanks(rest);
    if (rest.starts_with("t*:")) {
      Counts c;
      if (!parseCounts(rest, c))
        return error::Failure{"heap dump line " + std::to_string(lineNumber) + ": bad counts"};
      // The totals before the first block are the sum of the blocks.
      if (!inBlock) continue;
      auto [allocObjects, allocBytes] = unsample(c.everObjects, c.everBytes, interval);
      auto [liveObjects, liveBytes] = unsample(c.liveObjects, c.liveBytes, interval);
      if (allocObjects == 0 && liveObjects == 0) continue;
      // The average size comes from the raw counts, as scaling multiplies both by the same factor.
      // bytes / objects cannot divide by zero: with no live objects, the check above leaves only
      // blocks whose accumulated count is above zero.
      std::uint64_t objects = c.liveObjects > 0 ? c.liveObjects : c.everObjects;
      std::uint64_t bytes = c.liveObjects > 0 ? c.liveBytes : c.everBytes;
      Sample s;
      s.stack = stack;
      s.values = {allocObjects, allocBytes, liveObjects, liveBytes};
      s.numLabels = {{"bytes", static_cast<std::int64_t>(bytes / objects)}};
      p.samples.push_back(std::move(s));
      // A further totals line before the next "@" is then skipped instead of counting the same
      // stack twice.
      inBlock = false;
      continue;
    }
    // Must come after the "t*:" test, which this prefix would also match.
    if (rest.starts_with("t")) continue;  // per-thread counts
    return error::Failure{"heap dump line " + std::to_string(lineNumber) + ": unexpected text"};
  }
  return p;
}

}  // namespace prof
