/*
 * Exercises the pprof encoder, the text encoder and Subtract on profiles built by hand. Where real
 * symbols matter, the stacks are captured inside the test process, so the expected function and
 * file names are those of the helpers below. Encoded profiles go through Decode, which turns the
 * gzip bytes back into maps keyed by id, and the results are compared with the input; one test has
 * the go tool read the same bytes. The Subtract tests use small made-up addresses, since there
 * just equality of stacks counts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <lumaris/prof/profile.h>
#include <lumaris/stack/stack.h>
#include "tests/prof/proto-reader.h"
#include "tests/support/process.h"

namespace prof {
namespace {

using prof::testing::Decode;
using prof::testing::DecodedProfile;
using prof::testing::FunctionsAt;

// A stack as the profilers store it: the leaf onto its instruction, return addresses above.
[[gnu::noinline]] std::vector<std::uintptr_t> stackOfMarkedLeaf() {
  std::vector<std::uintptr_t> s = stack::Capture(0);
  asm volatile("");
  // The captured address is treated as a return address, one past the call. Stepping back one byte
  // lands inside the call instruction, so symbolizing gives the line of the call and not whatever
  // follows it. The encoder leaves the first frame alone, so this has to be done here.
  --s[0];
  return s;
}

// Forced inlining leaves this function without a frame of its own: the captured address lies in
// the caller's machine code, and just the debug information still names this function.
[[gnu::always_inline]] inline std::vector<std::uintptr_t> inlinedCapture() {
  return stack::Capture(0);
}

// Kept out of line so that its leaf address stands for two functions at once, inlinedCapture and
// this one. The inlining check in the first test depends on that.
[[gnu::noinline]] std::vector<std::uintptr_t> outerOfInlined() {
  std::vector<std::uintptr_t> s = inlinedCapture();
  asm volatile("nop\n\tnop");  // unlike stackOfMarkedLeaf, which identical code would join
  --s[0];
  return s;
}

// A CPU-style profile whose numbers agree with each other: 3 samples at a period of 10,000,000 ns
// make 30,000,000 ns, and 1 makes 10,000,000. The first sample carries one numeric and one text
// label, the second none. Tests below rely on these exact values and on the sample order.
Profile cpuLike() {
  Profile p;
  p.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.periodType = {"cpu", "nanoseconds"};
  p.period = 10'000'000;
  p.timeNanos = 1'700'000'000'000'000'000;
  p.durationNanos = 2'000'000'000;
  p.defaultSampleType = "cpu";
  p.comments = {"made by the test"};
  p.samples.push_back(
      {stackOfMarkedLeaf(), {3, 30'000'000}, {{"bytes", 512}}, {{"state", "busy"}}});
  p.samples.push_back({outerOfInlined(), {1, 10'000'000}, {}, {}});
  return p;
}

// Looks through the whole list because a location has several names when calls were inlined there,
// and the wanted one need not be first. Matching a part of the name allows for namespaces and
// parameter lists around it.
bool anyContains(const std::vector<std::string>& names, std::string_view part) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return n.find(part) != std::string::npos;
  });
}

TEST(EncodePprof, WritesAWellFormedSymbolizedProfile) {
  // Kept beside the decoded copy, as the raw stack addresses differ from run to run and can be
  // checked just against this object.
  Profile in = cpuLike();
  DecodedProfile p = Decode(EncodePprof(in));

  ASSERT_FALSE(p.strings.empty());
  // The pprof format reserves string 0 for the empty string, so an index field that was left out
  // reads as no text.
  EXPECT_EQ(p.strings[0], "");
  EXPECT_EQ(p.sampleTypes,
            (std::vector<std::pair<std::string, std::string>>{{"samples", "count"},
                                                              {"cpu", "nanoseconds"}}));
  EXPECT_EQ(p.periodType, (std::pair<std::string, std::string>{"cpu", "nanoseconds"}));
  EXPECT_EQ(p.period, 10'000'000);
  EXPECT_EQ(p.timeNanos, in.timeNanos);
  EXPECT_EQ(p.durationNanos, in.durationNanos);
  EXPECT_EQ(p.defaultSampleType, "cpu");
  EXPECT_EQ(p.comments, std::vector<std::string>{"made by the test"});

  ASSERT_EQ(p.samples.size(), 2u);
  EXPECT_EQ(p.samples[0].values, (std::vector<std::int64_t>{3, 30'000'000}));
  ASSERT_EQ(p.samples[0].labels.size(), 2u);
  // Numeric labels come before text labels in the encoded sample, and the checks go by position.
  EXPECT_EQ(p.samples[0].labels[0].key, "bytes");
  EXPECT_EQ(p.samples[0].labels[0].num, 512);
  EXPECT_EQ(p.samples[0].labels[1].key, "state");
  EXPECT_EQ(p.samples[0].labels[1].str, "busy");

  for (std::size_t s = 0; s < p.samples.size(); ++s) {
    const auto& sample = p.samples[s];
    // Equal depth is asserted first, because the loop indexes the input stack with the decoded
    // frame number.
    ASSERT_EQ(sample.locations.size(), in.samples[s].stack.size());
    for (std::size_t i = 0; i < sample.locations.size(); ++i) {
      const auto& loc = p.locations.at(sample.locations[i]);  // every id resolves
      std::uintptr_t raw = in.samples[s].stack[i];
      // The leaf is already on its instruction and stays as it is. Callers hold return addresses
      // and are written one lower, so a raw 0x2000 above the leaf is expected as 0x1fff.
      EXPECT_EQ(loc.address, i == 0 ? raw : raw - 1) << "frame " << i;
      // Mapping id 0 means that the address belongs to no known mapping, which is allowed; a
      // nonzero id has to exist in the table.
      if (loc.mapping != 0) {
        EXPECT_TRUE(p.mappings.count(loc.mapping));
      }
    }
  }

  // The leaf of the first sample is this file's function, in a mapping marked symbolized.
  const auto& leaf = p.locations.at(p.samples[0].locations[0]);
  EXPECT_TRUE(anyContains(FunctionsAt(p, leaf.id), "stackOfMarkedLeaf"));
  // Asserted and not merely expected, since the lookup on the next line throws for id 0.
  ASSERT_NE(leaf.mapping, 0u);
  EXPECT_TRUE(p.mappings.at(leaf.mapping).hasFunctions);
  EXPECT_NE(p.functions.at(leaf.lines[0].function).file.find("pprof-test.cpp"), std::string::npos);
  EXPECT_GT(leaf.lines[0].line, 0);
  // The caller is the test body.
  EXPECT_TRUE(anyContains(FunctionsAt(p, p.samples[0].locations[1]), "cpuLike"));

  // Inlined frames: innermost first, the function they were inlined into last.
  std::vector<std::string> inlined = FunctionsAt(p, p.samples[1].locations[0]);
  // Two names are the least that shows inlining: with a single line, front and back would be the
  // same function.
  ASSERT_GE(inlined.size(), 2u) << ::testing::PrintToString(inlined);
  EXPECT_NE(inlined.front().find("inlinedCapture"), std::string::npos);
  EXPECT_NE(inlined.back().find("outerOfInlined"), std::string::npos);
}

TEST(EncodePprof, SharesLocationsAndPadsValues) {
  Profile in;
  in.sampleTypes = {{"a", "count"}, {"b", "count"}};
  // With return addresses on, 0x2000 would be written as 0x1fff in the first sample, where it is a
  // caller, and as 0x2000 in the second, where it is the leaf. That would make three locations,
  // and the sharing checked below could not happen.
  in.returnAddresses = false;
  in.samples = {{{0x1000, 0x2000}, {1}, {}, {}}, {{0x2000}, {4, 5}, {}, {}}};
  DecodedProfile p = Decode(EncodePprof(in));
  ASSERT_EQ(p.samples.size(), 2u);
  // Without return addresses no frame moves, and one address is one location.
  EXPECT_EQ(p.locations.at(p.samples[0].locations[1]).address, 0x2000u);
  // Ids are compared, not addresses: both samples must refer to the same location entry.
  EXPECT_EQ(p.samples[0].locations[1], p.samples[1].locations[0]);
  EXPECT_EQ(p.locations.size(), 2u);
  // Every sample has one value per sample type.
  EXPECT_EQ(p.samples[0].values, (std::vector<std::int64_t>{1, 0}));
}

// A place named by text is a location of its own, written once: one line whose function is the
// place, with no address, mapping, file or line number.
TEST(EncodePprof, PlacesAreLocationsWithAFunctionOnly) {
  Profile in;
  in.sampleTypes = {{"tasks", "count"}};
  in.returnAddresses = false;
  // The stacks are empty and the frames come from the last member alone. The name idle appears in
  // both samples, at different depths.
  in.samples = {{{}, {1}, {}, {}, {"idle"}}, {{}, {2}, {}, {}, {"handling", "profiler", "idle"}}};
  DecodedProfile p = Decode(EncodePprof(in));
  ASSERT_EQ(p.samples.size(), 2u);
  ASSERT_EQ(p.samples[1].locations.size(), 3u);
  EXPECT_EQ(p.samples[0].locations, std::vector<std::uint64_t>{p.samples[1].locations[2]});
  // Four frames with three distinct names give three locations and three functions, because idle
  // is written once.
  EXPECT_EQ(p.locations.size(), 3u);
  EXPECT_EQ(p.functions.size(), 3u);
  const std::string names[] = {"handling", "profiler", "idle"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& loc = p.locations.at(p.samples[1].locations[i]);
    EXPECT_EQ(loc.address, 0u);
    EXPECT_EQ(loc.mapping, 0u);
    ASSERT_EQ(loc.lines.size(), 1u);
    EXPECT_EQ(loc.lines[0].line, 0);
    const auto& fn = p.functions.at(loc.lines[0].function);
    EXPECT_EQ(fn.name, names[i]);
    EXPECT_EQ(fn.systemName, names[i]);
    EXPECT_EQ(fn.file, "");
  }
}

// The tools themselves read the file: `go tool pprof -raw`.
TEST(EncodePprof, ReadByTheProfileTool) {
  std::string go;
  // Both places are tried without stopping at the first hit, so the later one wins if both hold an
  // executable.
  for (const char* candidate : {"/usr/bin/go", "/usr/lib/go/bin/go"})
    if (access(candidate, X_OK) == 0) go = candidate;
  ASSERT_FALSE(go.empty()) << "the go tool is not installed";

  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("prof-pprof-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / "cpu.pb.gz";
  {
    // The inner scope closes the stream, which flushes it, before the tool opens the file. Binary
    // mode keeps the gzip bytes as they are.
    std::ofstream out(file, std::ios::binary);
    out << EncodePprof(cpuLike());
  }
  testsupport::RunOptions options;
  options.args = {"tool", "pprof", "-raw", file.string()};
  // Home and build cache point into the temporary directory, so the tool leaves nothing in the
  // user's own. With the proxy off and the toolchain local, go does not fetch modules or another
  // toolchain from the network.
  options.env = testsupport::CleanEnv({{"HOME", dir.string()},
                                       {"GOCACHE", (dir / "cache").string()},
                                       {"GOFLAGS", "-mod=mod"},
                                       {"GOPROXY", "off"},
                                       {"GOTOOLCHAIN", "local"}});
  options.timeout = std::chrono::seconds(120);
  testsupport::RunResult r = testsupport::Run(go, options);
  // Removed before the assertions, since a failing ASSERT returns from the test at once and would
  // leave the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("samples/count cpu/nanoseconds"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stackOfMarkedLeaf"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pprof-test.cpp"), std::string::npos) << r.out;
}

TEST(EncodeText, NamesTotalsAndSymbolizedFrames) {
  Profile in = cpuLike();
  // The two equal samples merge to 3 + 3 = 6 and 60,000,000 ns. With the single sample of the
  // other stack the totals are 7 and 70,000,000.
  in.samples.push_back(in.samples[0]);  // the same stack and labels again: one entry
  std::string text = EncodeText(in, "profile");
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "profile profile: samples/count 7, cpu/nanoseconds 70000000");
  EXPECT_NE(text.find("\n6 60000000 @ 0x"), std::string::npos) << text;
  // An entry starting with 3 would mean that the repeated stack was printed twice and not summed.
  EXPECT_EQ(text.find("\n3 30000000 @"), std::string::npos) << text;
  EXPECT_NE(text.find("#\tlabels: bytes=512 state=\"busy\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stackOfMarkedLeaf()+0x"), std::string::npos) << text;
  EXPECT_NE(text.find("pprof-test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("# made by the test\n"), std::string::npos) << text;

  Profile counts;
  counts.sampleTypes = {{"threadcreate", "count"}};
  // Given smallest first, so the expected text shows that the encoder sorts by value. With one
  // sample type the header is a plain total, 2 + 5 = 7.
  counts.samples = {{{0x10}, {2}, {}, {}}, {{0x20}, {5}, {}, {}}};
  std::string countText = EncodeText(counts, "threadcreate");
  // The largest first; an unknown address says so.
  EXPECT_EQ(countText,
            "threadcreate profile: total 7\n\n5 @ 0x20\n#\t0x20\t??\n\n2 @ 0x10\n#\t0x10\t??\n");
}

TEST(Subtract, PairsSamplesByStack) {
  auto profile = [](std::vector<Sample> samples) {
    Profile p;
    p.sampleTypes = {{"contentions", "count"}, {"delay", "nanoseconds"}};
    p.samples = std::move(samples);
    return p;
  };
  // Against the later profile, these stacks cover one that grows, one that stays the same, one
  // whose labels change and one that vanishes.
  Profile earlier = profile({{{1, 2}, {2, 20}, {}, {}},
                             {{3}, {1, 10}, {}, {}},
                             {{4}, {1, 1}, {}, {{"k", "a"}, {"same", "x"}}},
                             {{5}, {7, 7}, {}, {}}});
  earlier.timeNanos = 1000;
  // For {1, 2} the later side sums to 5 and 50, and taking off 2 and 20 leaves 3 and 30. For {4}
  // the label k is b here and a before, so it is dropped, while same=x agrees and stays.
  Profile later = profile({{{1, 2}, {4, 40}, {}, {}},
                           {{1, 2}, {1, 10}, {}, {}},  // the same stack twice: one sum
                           {{3}, {1, 10}, {}, {}},
                           {{4}, {3, 3}, {}, {{"k", "b"}, {"same", "x"}}},
                           {{6}, {1, 100}, {}, {{"k", "c"}}}});
  later.timeNanos = 5000;
  error::Result<Profile> d = Subtract(later, earlier);
  ASSERT_TRUE(d);
  struct Want {
    std::vector<std::uintptr_t> stack;
    std::vector<std::int64_t> values;
    std::vector<std::pair<std::string, std::string>> labels;
  } want[] = {
      {{1, 2}, {3, 30}, {}},           // grew
      {{4}, {2, 2}, {{"same", "x"}}},  // one stack whatever its labels; only shared ones stay
      {{6}, {1, 100}, {{"k", "c"}}},   // new
  };  // {3} did not change, and counts of {5} cannot have fallen: both absent
  // The size is asserted first because the loop compares by position, so the order of the
  // resulting samples is part of what is tested.
  ASSERT_EQ(d->samples.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(d->samples[i].stack, want[i].stack) << i;
    EXPECT_EQ(d->samples[i].values, want[i].values) << i;
    EXPECT_EQ(d->samples[i].strLabels, want[i].labels) << i;
  }
  // The difference starts at the earlier snapshot and lasts until the later one: 5000 - 1000 =
  // 4000.
  EXPECT_EQ(d->timeNanos, 1000);
  EXPECT_EQ(d->durationNanos, 4000);

  Profile other = later;
  // A differing unit alone is enough to refuse, even though the names and the number of types
  // still agree.
  other.sampleTypes[1].unit = "microseconds";
  EXPECT_EQ(Subtract(other, earlier).error().message, "the profiles have different sample types");
  other.sampleTypes.pop_back();
  EXPECT_EQ(Subtract(other, earlier).error().message, "the profiles have different sample types");
  // Starts again from the valid profile, so that the kind of stack is the one thing that differs.
  other = later;
  other.returnAddresses = !earlier.returnAddresses;
  EXPECT_EQ(Subtract(other, earlier).error().message, "the profiles have different kinds of stack");
}

// Sampled allocation counts: the object size moved between the snapshots, the stack is one.
TEST(Subtract, WorksTheObjectSizeOutOfTheDifference) {
  // The third member, set to true on the in-use types, marks a level that may go down. The
  // allocation types leave it unset, and their differences are held at zero or above.
  auto heap = [](std::vector<Sample> samples) {
    Profile p;
    p.sampleTypes = {{"alloc_objects", "count"},
                     {"alloc_space", "bytes"},
                     {"inuse_objects", "count", true},
                     {"inuse_space", "bytes", true}};
    p.samples = std::move(samples);
    return p;
  };
  Profile earlier = heap({{{7}, {5116, 1048781, 10, 2050}, {{"bytes", 205}}, {}},
                          {{8}, {10, 1000, 1, 100}, {{"bytes", 100}}, {}}});
  Profile later = heap({{{7}, {7173, 1573193, 4, 876}, {{"bytes", 219}}, {}},
                        {{8}, {9, 1100, 1, 100}, {{"bytes", 122}}, {}}});
  error::Result<Profile> d = Subtract(later, earlier);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->samples.size(), 2u);
  // What is in use may fall; what was allocated only grows.
  EXPECT_EQ(d->samples[0].values, (std::vector<std::int64_t>{2057, 524412, -6, -1174}));
  // The label is recomputed as 524412 / 2057 = 254 in integer division, which is neither the
  // earlier 205 nor the later 219.
  EXPECT_EQ(d->samples[0].numLabels,
            (std::vector<std::pair<std::string, std::int64_t>>{{"bytes", 524412 / 2057}}));
  // Scaling made a count look smaller: it stays at zero, and a size needs objects.
  EXPECT_EQ(d->samples[1].values, (std::vector<std::int64_t>{0, 100, 0, 0}));
  // The object count went from 10 to 9 and is held at 0, so there is nothing to divide the 100
  // bytes by and the label goes.
  EXPECT_TRUE(d->samples[1].numLabels.empty());
}

// Tasks are where their places say: one stack of text frames per state and chain of stages.
TEST(Subtract, PairsPlacesNamedByText) {
  Profile earlier, later;
  earlier.sampleTypes = later.sampleTypes = {{"tasks", "count", true}};
  earlier.returnAddresses = later.returnAddresses = false;
  earlier.samples = {
      {{}, {1}, {{"task", 1}}, {{"state", "idle"}}, {"idle"}},
      {{}, {1}, {{"task", 2}}, {{"state", "handling"}}, {"handling", "profiler", "request"}}};
  later.samples = {{{}, {1}, {{"task", 3}}, {{"state", "idle"}}, {"idle"}},
                   {{}, {1}, {{"task", 4}}, {{"state", "idle"}}, {"idle"}}};
  error::Result<Profile> d = Subtract(later, earlier);
  ASSERT_TRUE(d);
  // Idle is 1 + 1 - 1 = 1. The handling stack exists just in the earlier profile, yet it is kept
  // with 0 - 1 = -1, because the sample type is marked as a level.
  ASSERT_EQ(d->samples.size(), 2u);
  EXPECT_EQ(d->samples[0].places, (std::vector<std::string>{"idle"}));
  EXPECT_EQ(d->samples[0].values, (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(d->samples[0].numLabels.empty());  // tasks 1, 3 and 4 are no one task
  EXPECT_EQ(d->samples[0].strLabels,
            (std::vector<std::pair<std::string, std::string>>{{"state", "idle"}}));
  EXPECT_EQ(d->samples[1].values, (std::vector<std::int64_t>{-1}));  // a level falls
}

}  // namespace
}  // namespace prof
