/*
 * Checks the look-up that turns "+"-separated addresses into lines of address and name, first
 * alone and then behind the HTTP handler. The direct tests feed SymbolLookup from a small fixed
 * table, so whole answers can be compared. The route tests use an address of the running program
 * and send it in the query or, for POST, in a scripted body. Both levels check that the answer
 * leaves in bounded pieces, that its total length is bounded, and that a failed read is reported
 * inside the answer.
 */
#include <lumaris/server/profiler-symbol.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <lumaris/server/profiler.h>
#include "tests/server/profiler-fixture.h"

namespace server {
namespace {

using profilertest::MakeRequest;
using profilertest::ScriptedTransport;
using testsupport::Recorder;

// Key 8 tells the bases apart: "010" finds it only when read as octal. The last key is the largest
// 64-bit address, which must not be taken for an overflow.
const std::map<std::uint64_t, std::string> kFunctions = {
    {0x1000, "alpha"}, {0x2000, "beta::gamma(int)"}, {8, "octal"}, {0xffffffffffffffff, "top"}};

// Matches exact addresses only; for an address without a name it returns nullopt, and the look-up
// then writes no line.
std::optional<std::string> fakeResolve(std::uint64_t address) {
  const auto it = kFunctions.find(address);
  if (it == kFunctions.end()) return std::nullopt;
  return it->second;
}

// Feeds every piece whole, taking the answer as it is made, as the route does.
std::string lookUp(const std::vector<std::string>& pieces, std::string_view failure = {},
                   std::size_t* largestTake = nullptr) {
  SymbolLookup lookup(fakeResolve);
  std::string answer;
  for (std::string_view p : pieces) {
    // Feed may stop before the end of a piece once enough answer is waiting, so the rest is
    // offered again after Take has made room. Testing at the bottom feeds an empty piece once too.
    do {
      p.remove_prefix(lookup.Feed(p));
      const std::string made = lookup.Take();
      if (largestTake != nullptr) *largestTake = std::max(*largestTake, made.size());
      answer += made;
    } while (!p.empty());
  }
  // The last word has no "+" behind it, so only Finish can know that it is complete: for "0x1000"
  // alone, the line comes from here. This remainder is not counted in largestTake.
  return answer + lookup.Finish(failure);
}

TEST(ProfilerSymbolTest, ParsesAddressesInEveryBaseSeparatedByPlus) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string lines;  // after "num_symbols: 1\n"
  };
  // The first line says 1 however many addresses are resolved, even none. Addresses come back in
  // lower-case hex whatever their base: 4096 and 0b1000000000000 both print as 0x1000.
  // 0x10000000000000000 is 2^64, one too large, and is skipped.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"empty input", {""}, ""},
      {"hex", {"0x1000"}, "0x1000 alpha\n"},
      {"upper-case hex", {"0X2000"}, "0x2000 beta::gamma(int)\n"},
      {"two", {"0x1000+0x2000"}, "0x1000 alpha\n0x2000 beta::gamma(int)\n"},
      {"decimal", {"4096"}, "0x1000 alpha\n"},
      {"bare leading zero is octal", {"010"}, "0x8 octal\n"},
      {"0o octal", {"0o10"}, "0x8 octal\n"},
      {"binary", {"0b1000000000000"}, "0x1000 alpha\n"},
      {"largest address", {"0xffffffffffffffff"}, "0xffffffffffffffff top\n"},
      {"zero, junk, unknown and empty words are skipped",
       {"0+0x0+junk+0x3000++0x1000+0x1000zz+-1+"},
       "0x1000 alpha\n"},
      {"leading separators", {"+++0x2000"}, "0x2000 beta::gamma(int)\n"},
      {"repeated address answers twice", {"0x1000+0x1000"}, "0x1000 alpha\n0x1000 alpha\n"},
      {"overflowing number", {"0x10000000000000000+0x1000"}, "0x1000 alpha\n"},
      {"words split across pieces",
       {"0x1", "000+0x2", "0", "00", "+", "4096"},
       "0x1000 alpha\n0x2000 beta::gamma(int)\n0x1000 alpha\n"},
      {"overlong word is skipped, the next one read",
       {std::string(200, '7'), std::string(200, '7') + "+0x1000"},
       "0x1000 alpha\n"},
      {"overlong word made of zeros is still skipped",
       {std::string(1000, '0') + "4096+8"},
       "0x8 octal\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookUp(c.pieces), "num_symbols: 1\n" + c.lines) << c.name;
  }
}

TEST(ProfilerSymbolTest, ReadFailureAddsItsLineAfterTheLinesSoFar) {
  // The unfinished word is resolved before the failure is written: "0x20" and "00" join to 0x2000,
  // whose line precedes the "reading request" line.
  EXPECT_EQ(
      lookUp({"0x1000+0x20", "00"}, "connection reset by peer"),
      "num_symbols: 1\n0x1000 alpha\n0x2000 beta::gamma(int)\nreading request: connection reset by peer\n");
  EXPECT_EQ(lookUp({}, "broken"), "num_symbols: 1\nreading request: broken\n");
}

TEST(ProfilerSymbolTest, OnePieceOfInputIsAnsweredInBoundedPieces) {
  // However many addresses one piece of input holds, what is made and not yet taken stays near
  // kPiece: each line is short, so a piece ends within a line of it.
  std::string input;
  std::string lines;
  // Each round adds 9 bytes of input and 34 of answer, so a look-up that consumed its whole input
  // at once would build at least eight times kPiece.
  while (lines.size() < 8 * SymbolLookup::kPiece) {
    input += "0x2000+8+";
    lines += "0x2000 beta::gamma(int)\n0x8 octal\n";
  }
  std::size_t largest = 0;
  EXPECT_EQ(lookUp({input}, {}, &largest), "num_symbols: 1\n" + lines);
  // Reaching kPiece shows that the input really filled a piece; without this, a tiny answer would
  // pass the upper bound. The 64 spare bytes cover the line that crosses the mark, at most 24
  // bytes here.
  EXPECT_GE(largest, SymbolLookup::kPiece);
  EXPECT_LT(largest, SymbolLookup::kPiece + 64);
}

TEST(ProfilerSymbolTest, AnswerStopsGrowingAtItsBound) {
  // Room for the first line and two more; the rest of the input is not resolved.
  SymbolLookup lookup(fakeResolve, std::string("num_symbols: 1\n0x1000 alpha\n").size() + 1);
  EXPECT_FALSE(lookup.Full());
  // The bound is 15 + 13 + 1 = 29 bytes. After the first address the answer holds 28, so the
  // second line is still added whole, giving 52. Lines are not cut at the bound.
  lookup.Feed("0x1000+0x2000+");
  EXPECT_TRUE(lookup.Full());
  // Once full, neither complete words nor the trailing "8", which Finish would otherwise resolve,
  // add anything.
  lookup.Feed("0x1000+0x1000+8");
  EXPECT_EQ(lookup.Finish(), "num_symbols: 1\n0x1000 alpha\n0x2000 beta::gamma(int)\n");
}

class ProfilerSymbolRouteTest : public testing::Test {
 protected:
  Recorder serve(http::Request r) {
    Recorder w;
    testsupport::Run(handler_, w, r);
    // Holds for a failed body read as well: the failure is told in the text of the answer, not by
    // the status.
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.head().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.head().Get("X-Content-Type-Options"), "nosniff");
    return w;
  }
  http::Handler handler_ = profilerHandler();
};

// An address inside a function of this program, and the name the look-up must give it.
std::uint64_t ownAddress() { return reinterpret_cast<std::uint64_t>(&profilerHandler) + 1; }

TEST_F(ProfilerSymbolRouteTest, ResolvesAddressesOfTheRunningProgram) {
  char hex[32];
  // Lower-case hex without leading zeros is the form the answer uses, so the same string can be
  // searched for in the body.
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(ownAddress()));
  for (const char* method : {"GET", "HEAD", "PUT"}) {
    SCOPED_TRACE(method);
    const Recorder w =
        serve(MakeRequest(method, std::string("/profiler/pprof/symbol?0+junk+") + hex));
    // The zero and the junk word ahead of the address leave no line, so the address must follow
    // the first line directly.
    ASSERT_TRUE(w.body().starts_with("num_symbols: 1\n" + std::string(hex) + " ")) << w.body();
    EXPECT_NE(w.body().find("profilerHandler"), std::string::npos) << w.body();
    EXPECT_TRUE(w.body().ends_with("\n"));
  }
}

TEST_F(ProfilerSymbolRouteTest, PostReadsTheBodyInPiecesAndReportsAFailedRead) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(ownAddress()));
  const std::string address = std::string("0x") + hex;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<boost::system::error_code> failure;
    int lines;  // resolved lines expected
  };
  // The split after five characters falls inside the number, so the unfinished word must be kept
  // between two reads. In the failing case the address already read keeps its line.
  const Case cases[] = {
      {"whole body", {address + "+" + address}, std::nullopt, 2},
      {"split inside an address",
       {address.substr(0, 5), address.substr(5) + "+0", "+" + address},
       std::nullopt,
       2},
      {"a body longer than a read", {std::string(10000, '+') + address}, std::nullopt, 1},
      {"failing read", {address + "+"}, boost::asio::error::connection_reset, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t;
    t.chunks = c.chunks;
    t.failure = c.failure;
    // If the query were read as well, its address would add a line and break the count.
    http::Request r =
        MakeRequest("POST", "/profiler/pprof/symbol?" + address);  // the query is not read
    // The request holds only a pointer, so the transport must outlive the call to serve.
    r.transport = &t;
    const Recorder w = serve(std::move(r));
    std::string expectedEnd;
    if (c.failure) expectedEnd = "reading request: " + c.failure->message() + "\n";
    int lines = 0;
    for (std::size_t at = w.body().find(address + " "); at != std::string::npos;
         at = w.body().find(address + " ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.lines) << w.body();
    EXPECT_TRUE(w.body().starts_with("num_symbols: 1\n")) << w.body();
    // Every string ends with an empty one, so without a failure the check falls back to the final
    // newline.
    EXPECT_TRUE(w.body().ends_with(expectedEnd.empty() ? "\n" : expectedEnd)) << w.body();
    if (!c.failure) {
      EXPECT_EQ(w.body().find("reading request"), std::string::npos);
    }
  }
}

TEST_F(ProfilerSymbolRouteTest, LargeQueryIsAnsweredAsItIsMadeAndAsTheSameBody) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx+0+junk+", static_cast<unsigned long long>(ownAddress()));
  std::string addresses;
  while (addresses.size() < (1 << 20) - 64) addresses += hex;
  const Recorder get = serve(MakeRequest("GET", "/profiler/pprof/symbol?" + addresses));
  ScriptedTransport t;
  // The transport cuts this one chunk to the size of each read buffer and keeps the rest for the
  // next read.
  t.chunks = {addresses};
  http::Request post = MakeRequest("POST", "/profiler/pprof/symbol");
  post.transport = &t;
  const Recorder posted = serve(std::move(post));
  EXPECT_GT(get.body().size(), 1u << 20);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of more than a
  // megabyte.
  EXPECT_TRUE(get.body() == posted.body()) << "the answers to the query and the body differ";
  // Both went out as they were made, never whole.
  EXPECT_LT(get.largestWrite(), 64u << 10);
  // With more than 1 MiB of body and less than 64 KiB in each write, more than 16 writes are
  // needed.
  EXPECT_LT(posted.largestWrite(), 64u << 10);
}

TEST_F(ProfilerSymbolRouteTest, EndlessBodyOfAddressesEndsAtTheAnswerBound) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx+", static_cast<unsigned long long>(ownAddress()));
  std::string chunk;
  while (chunk.size() < (1 << 20)) chunk += hex;
  ScriptedTransport t;
  // Far more input than the answer may hold; reading must stop early.
  t.chunks.assign(64, chunk);
  http::Request r = MakeRequest("POST", "/profiler/pprof/symbol");
  r.transport = &t;
  const Recorder w = serve(std::move(r));
  const std::string end =
      "reading request: answer too long, the rest of the request was not read\n";
  ASSERT_TRUE(w.body().ends_with(end)) << w.body().substr(w.body().size() - 200);
  EXPECT_GE(w.body().size(), SymbolLookup::kLongestAnswer);
  // The 1024 spare bytes leave room for the line that crosses the bound and for the closing
  // message.
  EXPECT_LT(w.body().size(), SymbolLookup::kLongestAnswer + 1024);
  // The transport puts the unread rest of a chunk back as a new entry, so the count of reads is
  // compared with the list's present size, not with 64.
  EXPECT_LT(t.Reads(), t.chunks.size()) << "read the whole body although the answer was full";
  // The answer went out as it was made, never whole.
  EXPECT_LT(w.largestWrite(), 64u << 10);
}

}  // namespace
}  // namespace server
