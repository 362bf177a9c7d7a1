/*
 * Checks captured stacks and their symbolized text against functions defined here, whose names,
 * lines and nesting are known. Helpers store the line of their own capture or call in a global
 * just before making it, and the tests read that global afterwards to build the expected location.
 * The inlining attributes fix which functions have a machine frame, and the empty asm statement
 * after a call keeps it from becoming a tail call that would drop the caller's frame. Other tests
 * compare the two ways of walking the stack, look up single addresses, and count open descriptors
 * to see when debug information is held.
 */
#include <lumaris/stack/stack.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace stacktest {
// Set when namedInlined runs, so it is meaningful only after a call.
int namedInlinedLine = 0;
// External linkage: the compiler records the linkage name, parameters included.
[[gnu::always_inline]] inline std::string namedInlined(int) {
  // Names the line directly below, where the call stands. Nothing, not even a comment, may come
  // between the two.
  namedInlinedLine = __LINE__ + 1;
  std::string text = stack::Current();
  asm volatile("" ::: "memory");
  return text;
}
}  // namespace stacktest

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One frame: the first text line, and the second without its leading tab, in the form file:line.
struct Line {
  std::string function;
  std::string location;
};

// Splits a stack text into its frames, checking the two-line shape of each.
std::vector<Line> frames(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The text "f\n\ta.cpp:3" gives two lines and one frame. A newline at the end would add an empty
  // third line and fail here, as would an empty text, which splits into one empty line.
  EXPECT_EQ(lines.size() % 2, 0u) << text;
  std::vector<Line> result;
  // A last line without a partner is left out of the result, the count above having already
  // failed.
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    EXPECT_FALSE(lines[i].empty()) << text;
    EXPECT_THAT(lines[i + 1], StartsWith("\t")) << text;
    result.push_back({lines[i], lines[i + 1].substr(1)});
  }
  return result;
}

// Uses the path as the compiler was given it, so the comparisons rely on the debug information
// spelling it the same way.
std::string here(int line) { return std::string(__FILE__) + ":" + std::to_string(line); }

int leafLine = 0;
[[gnu::noinline]] std::string leaf() {
  // The recorded line must stay directly above the call, as the offset is one.
  leafLine = __LINE__ + 1;
  std::string text = stack::Current();
  // Work left after the call keeps this function's frame on the stack during the capture.
  asm volatile("" ::: "memory");
  return text;
}

int middleLine = 0;
[[gnu::noinline]] std::string middle() {
  // The frame of a caller shows the line of its call, so this records where leaf is called; the
  // two lines must stay adjacent.
  middleLine = __LINE__ + 1;
  std::string text = leaf();
  asm volatile("" ::: "memory");
  return text;
}

TEST(StackCurrent, NamesTheCallersWithTheirFilesAndLines) {
  std::string text = middle();
  EXPECT_THAT(text, ::testing::Not(EndsWith("\n")));
  std::vector<Line> got = frames(text);
  // Fatal on purpose: the checks below index the first three frames.
  ASSERT_GE(got.size(), 3u) << text;
  EXPECT_EQ(got[0].function, "(anonymous namespace)::leaf()");
  EXPECT_EQ(got[0].location, here(leafLine));
  EXPECT_EQ(got[1].function, "(anonymous namespace)::middle()");
  EXPECT_EQ(got[1].location, here(middleLine));
  EXPECT_THAT(got[2].function,
              HasSubstr("StackCurrent_NamesTheCallersWithTheirFilesAndLines_Test::TestBody()"));
  // The line of the call in the test body is not recorded, so only the file is compared.
  EXPECT_THAT(got[2].location, StartsWith(std::string(__FILE__) + ":"));
}

int inlinedLine = 0;
int inlinedCallLine = 0;
// Being always inlined, it has no machine frame; its entry in the text can come only from debug
// information about inlining.
[[gnu::always_inline]] inline std::string inlinedLeaf() {
  inlinedLine = __LINE__ + 1;
  std::string text = stack::Current();
  asm volatile("" ::: "memory");
  return text;
}

[[gnu::noinline]] std::string holdsInlined() {
  // Becomes the location of the outer frame: the place where the inlined body was called, not the
  // capture within it.
  inlinedCallLine = __LINE__ + 1;
  std::string text = inlinedLeaf();
  asm volatile("" ::: "memory");
  return text;
}

TEST(StackCurrent, InlinedCallsAreFramesOfTheirOwn) {
  std::vector<Line> got = frames(holdsInlined());
  ASSERT_GE(got.size(), 2u);
  // Internal functions have no linkage name; the inlined one is named from its scopes.
  EXPECT_EQ(got[0].function, "(anonymous namespace)::inlinedLeaf");
  EXPECT_EQ(got[0].location, here(inlinedLine));
  EXPECT_EQ(got[1].function, "(anonymous namespace)::holdsInlined()");
  EXPECT_EQ(got[1].location, here(inlinedCallLine));

  got = frames(stacktest::namedInlined(1));
  ASSERT_GE(got.size(), 2u);
  // The abi:cxx11 tag is part of the linkage name because the function returns the std::string of
  // libstdc++.
  EXPECT_EQ(got[0].function, "stacktest::namedInlined[abi:cxx11](int)");
  EXPECT_EQ(got[0].location, here(stacktest::namedInlinedLine));
  EXPECT_THAT(got[1].function, HasSubstr("InlinedCallsAreFramesOfTheirOwn"));
}

// The innermost call takes the stack and the names travel back up unchanged, so recurse(n) puts n
// + 1 frames of its own on the stack.
[[gnu::noinline]] std::vector<std::string> recurse(int depth) {
  if (depth == 0) {
    std::string text = stack::Current();
    std::vector<std::string> names;
    for (const Line& line : frames(text)) names.push_back(line.function);
    return names;
  }
  std::vector<std::string> names = recurse(depth - 1);
  asm volatile("" ::: "memory");
  return names;
}

TEST(StackCurrent, ListsEveryFrameOfADeepStack) {
  constexpr int kDepth = 300;  // deeper than any fixed capture buffer
  std::vector<std::string> names = recurse(kDepth);
  // Depths 0 to 300 fill indexes 0 to 300, and the test body must follow at 301, so at least 302
  // names are needed.
  ASSERT_GT(names.size(), static_cast<std::size_t>(kDepth + 1));
  for (int i = 0; i <= kDepth; ++i) {
    EXPECT_THAT(names[i], StartsWith("(anonymous namespace)::recurse(int)")) << i;
  }
  EXPECT_THAT(names[kDepth + 1], HasSubstr("ListsEveryFrameOfADeepStack"));
}

// Gives the capture a known immediate caller, which is frame 0 without a skip and missing with a
// skip of one.
[[gnu::noinline]] std::size_t captureWithSkip(std::span<std::uintptr_t> out, int skip) {
  std::size_t n = stack::Capture(out, skip);
  asm volatile("" ::: "memory");
  return n;
}

TEST(StackCapture, StartsAtTheCallerAndSkipsOnRequest) {
  std::uintptr_t none[64];
  std::uintptr_t one[64];
  std::size_t n0 = captureWithSkip(none, 0);
  std::size_t n1 = captureWithSkip(one, 1);
  ASSERT_GT(n0, 2u);
  // Both captures start at the same depth, so the skip must account for exactly one entry.
  ASSERT_EQ(n1 + 1, n0);
  // A captured value is a return address, just past the call. One less lies inside the call
  // itself, even when the call is the last instruction of its function.
  auto first = stack::FunctionAt(none[0] - 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(first->name, StartsWith("(anonymous namespace)::captureWithSkip("));
  auto second = stack::FunctionAt(one[0] - 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(second->name, HasSubstr("StartsAtTheCallerAndSkipsOnRequest"));

  std::vector<std::uintptr_t> all = stack::Capture();
  ASSERT_GT(all.size(), 1u);
  auto self = stack::FunctionAt(all[0] - 1);
  ASSERT_TRUE(self.has_value());
  EXPECT_THAT(self->name, HasSubstr("StartsAtTheCallerAndSkipsOnRequest"));

  // A span shorter than the stack is filled and bounds the result.
  std::uintptr_t small[2];
  EXPECT_EQ(stack::Capture(small), 2u);
}

// Both walks from one place, below `depth` frames of recursion.
struct TwoWalks {
  std::vector<std::uintptr_t> unwound;
  std::vector<std::uintptr_t> chained;
  std::vector<std::uintptr_t> chainedSkippingOne;
};

// All three walks are taken in the innermost call, so they share every frame above it.
[[gnu::noinline]] TwoWalks walkBoth(int depth) {
  if (depth > 0) {
    TwoWalks w = walkBoth(depth - 1);
    asm volatile("" ::: "memory");
    return w;
  }
  TwoWalks w;
  std::uintptr_t frames[256];
  // The capture fills the buffer before assign reads from it, which lets the next line reuse the
  // same buffer.
  w.chained.assign(frames, frames + stack::CaptureFramePointers(frames));
  w.chainedSkippingOne.assign(frames, frames + stack::CaptureFramePointers(frames, 1));
  w.unwound = stack::Capture();
  return w;
}

TEST(StackCaptureFramePointers, AgreesWithTheUnwinderOverOurOwnFrames) {
  constexpr int kDepth = 20;
  // A fatal check in here leaves only the lambda, and the test goes on after it.
  auto check = [](const TwoWalks& w) {
    // The return addresses into each recursion and into the caller: the same in both walks.
    ASSERT_GT(w.chained.size(), static_cast<std::size_t>(kDepth + 1));
    ASSERT_GT(w.unwound.size(), static_cast<std::size_t>(kDepth + 1));
    auto first = stack::FunctionAt(w.chained[0] - 1);
    ASSERT_TRUE(first.has_value());
    EXPECT_THAT(first->name, StartsWith("(anonymous namespace)::walkBoth("));
    // Index 0 is left out because the walks are called from different places in the innermost
    // frame. Indexes 1 to 20 return into the outer recursions and 21 into their caller.
    for (int i = 1; i <= kDepth + 1; ++i) EXPECT_EQ(w.chained[i], w.unwound[i]) << i;
    ASSERT_FALSE(w.chainedSkippingOne.empty());
    EXPECT_EQ(w.chainedSkippingOne[0], w.chained[1]);
  };
  check(walkBoth(kDepth));
  // On a thread of its own, whose stack bounds are another thread's.
  TwoWalks onThread;
  std::thread([&] { onThread = walkBoth(kDepth); }).join();
  check(onThread);

  std::uintptr_t small[2];
  EXPECT_EQ(stack::CaptureFramePointers(small), 2u);
}

[[gnu::noinline]] int plainFunction(int x) { return x * 3 + 1; }

TEST(StackFunctionAt, FindsTheFunctionHoldingAnAddress) {
  auto start = reinterpret_cast<std::uintptr_t>(&plainFunction);
  // The first address of the function and one inside it must both lead to the same start.
  for (std::uintptr_t pc : {start, start + 1}) {
    auto f = stack::FunctionAt(pc);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->name, "(anonymous namespace)::plainFunction(int)");
    EXPECT_EQ(f->start, start);
    EXPECT_GT(f->size, 1u);
  }
  EXPECT_FALSE(stack::FunctionAt(16).has_value());
}

TEST(StackSymbolize, UnknownAddressesAreEmptyAndFormattedByAddress) {
  EXPECT_TRUE(stack::Symbolize(16).empty());
  // Entries are taken as return addresses, so 0x11 is looked up and printed as 0x10.
  std::uintptr_t addresses[] = {0x11};
  EXPECT_EQ(stack::Format(addresses), "0x10\n\t??:0");
  EXPECT_EQ(stack::Format({}), "");
}

TEST(StackSymbolize, SharedLibraryCodeIsNamed) {
  // With or without line tables for the C library, its symbols still name its functions.
  auto pc = reinterpret_cast<std::uintptr_t>(&::write);
  std::vector<stack::Frame> got = stack::Symbolize(pc);
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got.back().function, HasSubstr("write"));
}

// The descriptor that reads the directory may be counted too, but equally in each call, so
// differences between counts hold.
std::size_t openFiles() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Looked up by no other test here, so its first Symbolize cannot be answered from an earlier one.
[[gnu::noinline]] int anotherPlainFunction(int x) { return x * 5 + 2; }

// The debug information is let go of when the last keeper ends.
void letGoOfDebugInfo() { stack::KeepDebugInfo last; }

// Between uses the symbolizer keeps what it found, not the files and tables it read them from.
TEST(StackSymbolize, LetsGoOfTheDebugInformationWhenAskedAndKeepsItsAnswers) {
  // Starts from a state with nothing held, whatever ran before in this process.
  letGoOfDebugInfo();
  const std::size_t before = openFiles();
  auto pc = reinterpret_cast<std::uintptr_t>(&anotherPlainFunction);
  const std::vector<stack::Frame> first = stack::Symbolize(pc);
  ASSERT_FALSE(first.empty());
  EXPECT_GT(openFiles(), before);  // the program's own file, read for its debug information
  letGoOfDebugInfo();
  EXPECT_EQ(openFiles(), before);
  const std::vector<stack::Frame> again = stack::Symbolize(pc);
  ASSERT_EQ(again.size(), first.size());
  EXPECT_EQ(again.back().function, first.back().function);
  EXPECT_EQ(openFiles(), before);  // known already: nothing read again
  // A stack text lets go of what it read, too.
  stack::Current();
  EXPECT_EQ(openFiles(), before);
}

TEST(StackCurrent, IsSafeFromManyThreads) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates.
  std::vector<std::string> firsts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&firsts, t] {
      for (int i = 0; i < 20; ++i) {
        std::vector<Line> got = frames(middle());
        if (!got.empty()) firsts[t] = got[0].function + " " + got[0].location;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A thread that never got a frame leaves its string empty and fails here.
  for (const std::string& first : firsts) {
    EXPECT_EQ(first, "(anonymous namespace)::leaf() " + here(leafLine));
  }
}

}  // namespace
