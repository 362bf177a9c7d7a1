/*
 * Checks the two steps of a symbol lookup: reading an address from text, and finding the function
 * that holds it. Parsing is driven by a table of accepted and refused spellings, while the name
 * lookup uses a function of this very program.
 */
#include <lumaris/prof/symbols.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace prof {
namespace {

TEST(ParseAddress, BasesAndRefusals) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0x4a5b3c", 0x4a5b3c},
      {"0X4A5B3C", 0x4a5b3c},
      {"0xffffffffffffffff", 0xffffffffffffffffull},
      {"0o17", 017},
      {"017", 017},
      {"0b101", 5},
      {"12345", 12345},
      {"0", 0},
      {"00", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // one too many
      {"0x10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"0b", std::nullopt},
      {"0b102", std::nullopt},
      {"08", std::nullopt},  // a leading zero means octal
      {"0o8", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0x-1", std::nullopt},
      {"12ab", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"0xg", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAddress(c.text), c.value) << '"' << c.text << '"';
}

// Kept out of line so that it has code of its own at the address looked up below.
[[gnu::noinline]] int functionToLookUp(int x) { return x * 3 + 1; }

TEST(FunctionName, NamesFunctionsOfTheProgram) {
  auto address = reinterpret_cast<std::uintptr_t>(&functionToLookUp);
  // One byte past the entry, so the lookup has to find the function containing the address and not
  // just match its start.
  std::optional<std::string> name = FunctionName(address + 1);
  ASSERT_TRUE(name);
  EXPECT_NE(name->find("functionToLookUp"), std::string::npos) << *name;
  // An address without a function gives an empty optional, not an empty name.
  EXPECT_FALSE(FunctionName(0));
  EXPECT_FALSE(FunctionName(16));  // nothing is mapped there
  EXPECT_EQ(functionToLookUp(1), 4);
}

}  // namespace
}  // namespace prof
