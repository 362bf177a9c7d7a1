// The YAML decoder as the configuration meets it: YAML texts in, the record's fields or the
// exact fault message out.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <lumaris/config/config.h>
#include "tests/support/param-name.h"

namespace {

struct Record {
  std::string port;
  std::string web;
};

// fault is empty when decoding succeeds; record is filled either way, with whatever had been
// decoded when a fault was found.
struct Outcome {
  Record record;
  std::optional<std::string> fault;
};

// Decoded as the service decodes its configuration file, by the keys its fields declare.
Outcome decode(std::string_view text) {
  Outcome outcome;
  config::Configuration record;
  if (error::Result<> decoded = config::Decode(text, record); !decoded) {
    outcome.fault = decoded.error().message;
  }
  outcome.record = {record.Server.Port, record.Paths.Web};
  return outcome;
}

// text in UTF-16 of the given byte order.
std::string utf16(std::u16string_view text, bool bigEndian) {
  // Each 16-bit unit becomes two bytes, so U+00E9 gives 00 E9 in big-endian order and E9 00 in
  // little-endian. A character above U+FFFF is already two units in the u"" text, and the byte
  // order mark comes from the caller.
  std::string out;
  for (char16_t unit : text) {
    char high = static_cast<char>(unit >> 8);
    char low = static_cast<char>(unit & 0xff);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  }
  return out;
}

// levels block mappings, each one indented a space further than the one holding it.
std::string deepBlock(std::size_t levels, std::size_t indent = 0) {
  // deepBlock(2, 4) gives "k:" after four spaces and then "k:" after five. The indentation adds
  // up: 10001 levels from indent 0 need 50005000 spaces, so that text is some 50 MB.
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += std::string(indent + i, ' ') + "k:\n";
  return text;
}

// port and web are the whole expected record: empty stands alike for a key that is absent, one
// that is null and one holding an empty text.
struct GoodCase {
  const char* name;
  std::string text;
  std::string port;
  std::string web;
};

void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class YamlDecodes : public testing::TestWithParam<GoodCase> {};

TEST_P(YamlDecodes, IntoRecord) {
  const GoodCase& c = GetParam();
  Outcome outcome = decode(c.text);
  EXPECT_EQ(outcome.fault, std::nullopt);
  EXPECT_EQ(outcome.record.port, c.port);
  EXPECT_EQ(outcome.record.web, c.web);
}

// The two ports tell which mapping a merge took its value from, and Other is a key the record
// lacks, which a merge has to pass over quietly.
const std::string kMergeBase = "base: &base {Port: 1, Other: x}\nmore: &more {Port: 2}\n";

// The record's fields are texts, so a scalar keeps its spelling: 0x1F90, 1.50 and yes are not
// converted, and a tag such as !!int changes nothing. !!binary is the exception and is decoded, in
// keys too. Null leaves a field empty, and a null own key still beats a merged one. In a merge
// list the earlier mapping wins. Reading stops after the first document, so a broken second one
// raises no fault. In NestingAtTheLimit the outer mapping and 9999 brackets make exactly 10000
// levels. BinaryBytes gives its length because the text begins with a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, YamlDecodes,
    testing::Values(
        GoodCase{"BlockStyle",
                 "Server:\n  Port: 8080\nPaths:\n  Web: /srv/site/\n",
                 "8080",
                 "/srv/site/"},
        GoodCase{"FlowStyle", "{Server: {Port: 81}, Paths: {Web: w}}", "81", "w"},
        GoodCase{"HexKeptAsWritten", "Server:\n  Port: 0x1F90\n", "0x1F90", ""},
        GoodCase{"QuotedLeadingZero", "Server:\n  Port: \"08080\"\n", "08080", ""},
        GoodCase{"BooleanWordAsWritten", "Server:\n  Port: yes\n", "yes", ""},
        GoodCase{"TrueAsWritten", "Server:\n  Port: True\n", "True", ""},
        GoodCase{"FloatAsWritten", "Server:\n  Port: 1.50\n", "1.50", ""},
        GoodCase{"TimestampAsWritten",
                 "Server:\n  Port: 2001-12-14t21:59:43.10-05:00\n",
                 "2001-12-14t21:59:43.10-05:00",
                 ""},
        GoodCase{"SingleQuoted", "Server:\n  Port: 'it''s'\n", "it's", ""},
        GoodCase{"DoubleQuotedEscapes", "Server:\n  Port: \"a\\tb\\u00e9\"\n", "a\tb\xc3\xa9", ""},
        GoodCase{"EmptyQuoted", "Server:\n  Port: ''\nPaths:\n  Web: \"\"\n", "", ""},
        GoodCase{"Literal", "Server:\n  Port: |\n    80\n    81\n", "80\n81\n", ""},
        GoodCase{"Folded", "Server:\n  Port: >-\n    80\n    81\n", "80 81", ""},
        GoodCase{"PlainMultiLine", "Server:\n  Port: 80\n    81\n", "80 81", ""},
        GoodCase{"Comments", "# top\nServer: # group\n  Port: 80 # value\n", "80", ""},
        GoodCase{"ExplicitTagsKeepText",
                 "Server:\n  Port: !!int 80\nPaths:\n  Web: !custom w\n",
                 "80",
                 "w"},
        GoodCase{"NonSpecificTag", "Server:\n  Port: ! 80\n", "80", ""},
        GoodCase{"KeysMatchExactly", "server:\n  Port: 1\nServer:\n  port: 2\n  PORT: 3\n", "", ""},
        GoodCase{"UnknownKeysIgnored",
                 "Extra: [1, {a: b}]\nServer:\n  Port: 1\n  More: {x: y}\n",
                 "1",
                 ""},
        GoodCase{"NullValues", "Server:\n  Port: ~\nPaths:\n  Web: null\n", "", ""},
        GoodCase{"EmptyValue", "Server:\n  Port:\n", "", ""},
        GoodCase{"NullGroups", "Server:\nPaths: ~\n", "", ""},
        GoodCase{"ExplicitNull", "Server: !!null\n", "", ""}, GoodCase{"EmptyText", "", "", ""},
        GoodCase{"OnlyBlanks", "  \n\n   \n", "", ""},
        GoodCase{"OnlyComments", "# nothing here\n   # at all\n", "", ""},
        GoodCase{"NullDocument", "~\n", "", ""},
        GoodCase{"EmptyExplicitDocument", "---\n...\n", "", ""},
        GoodCase{"FirstDocumentOnly", "Server: {Port: 1}\n---\nServer: {Port: 2}\n", "1", ""},
        GoodCase{"LaterDocumentNotRead", "Server: {Port: 1}\n--- \n[\n", "1", ""},
        GoodCase{"Alias", "base: &p 8080\nServer:\n  Port: *p\n", "8080", ""},
        GoodCase{"AliasedGroup", "Server: &s {Port: 1}\nPaths: *s\n", "1", ""},
        GoodCase{"AnchorRedefined", "a: &p 1\nb: &p 2\nServer: {Port: *p}\n", "2", ""},
        GoodCase{"AliasKey", "k: &k Port\nServer: {*k : 7}\n", "7", ""},
        GoodCase{"MergeAlias", kMergeBase + "Server:\n  <<: *base\n", "1", ""},
        GoodCase{"OwnKeyBeforeMerge", kMergeBase + "Server:\n  Port: 9\n  <<: *base\n", "9", ""},
        GoodCase{"OwnKeyAfterMerge", kMergeBase + "Server:\n  <<: *base\n  Port: 9\n", "9", ""},
        GoodCase{"OwnNullBeatsMerge", kMergeBase + "Server:\n  <<: *base\n  Port: ~\n", "", ""},
        GoodCase{"FirstMergedWins", kMergeBase + "Server:\n  <<: [*more, *base]\n", "2", ""},
        GoodCase{"InlineMerge", "Server:\n  <<: {Port: 3}\n", "3", ""},
        GoodCase{"NestedMerge", "a: &a {Port: 4}\nb: &b {<<: *a}\nServer: {<<: *b}\n", "4", ""},
        GoodCase{
            "MergeIntoRecord", "g: &g {Server: {Port: 5}, Paths: {Web: v}}\n<<: *g\n", "5", "v"},
        GoodCase{"QuotedMergeKeyIsPlainKey", "Server:\n  '<<': {Port: 1}\n", "", ""},
        GoodCase{"Binary", "Server:\n  Port: !!binary ODA4MA==\n", "8080", ""},
        GoodCase{"BinaryLines", "Server:\n  Port: !!binary |\n    ODA4\n    MA==\n", "8080", ""},
        GoodCase{"BinaryBytes", "Paths:\n  Web: !!binary AP8K\n", "", std::string("\x00\xff\n", 3)},
        GoodCase{"BinaryKey", "Server:\n  !!binary UG9ydA==: 6\n", "6", ""},
        GoodCase{"Utf8WithMark", "\xef\xbb\xbfServer: {Port: \"\xc3\xa9\"}\n", "\xc3\xa9", ""},
        GoodCase{
            "Utf16LittleEndian", utf16(u"\ufeffServer: {Port: \u00e9}\n", false), "\xc3\xa9", ""},
        GoodCase{"Utf16BigEndian",
                 utf16(u"\ufeffPaths:\n  Web: \U0001F600\n", true),
                 "",
                 "\xf0\x9f\x98\x80"},
        GoodCase{
            "ShadowedMergedValueNotDecoded", "Server:\n  Port: 1\n  <<: {Port: [1]}\n", "1", ""},
        GoodCase{"NestingAtTheLimit",
                 "Other: " + std::string(9999, '[') + std::string(9999, ']') + "\n",
                 "",
                 ""}),
    testsupport::ByName());

struct FaultCase {
  const char* name;
  std::string text;
  std::string fault;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class YamlFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(YamlFaults, ExactMessage) {
  const FaultCase& c = GetParam();
  // The fault is an optional, so a text that decodes without one fails here too, as an empty
  // optional equals no string.
  EXPECT_EQ(decode(c.text).fault, c.fault);
}

// Heads the list of type and duplicate-key faults, which are collected over the document. Faults
// of syntax, anchors, merges and base64 come alone, without this head.
const std::string kUnmarshal = "yaml: unmarshal errors:\n  ";

// Nine aliases per level, nine levels: far more merges than the text could justify.
std::string laughs() {
  // l1 merges l0 nine times, l2 merges l1 nine times and so on, so l9 stands for 9^9 = 387420489
  // merges of l0 in a text of eleven lines.
  std::string text = "l0: &l0 {Port: 1}\n";
  for (int level = 1; level <= 9; ++level) {
    std::string previous = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {<<: [";
    for (int i = 0; i < 9; ++i) text += (i ? ", " : "") + previous;
    text += "]}\n";
  }
  return text + "Server: {<<: *l9}\n";
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, YamlFaults,
    testing::Values(
        FaultCase{"TabIndentOnLineTwo",
                  "Server:\n\tPort: 1\n",
                  "yaml: line 2: found character that cannot start any token"},
        FaultCase{"TokenFaultOnLineThree",
                  "a:\n  b: 1\n  c: @x\n",
                  "yaml: line 3: found character that cannot start any token"},
        FaultCase{"FirstLineWithoutLinePart",
                  "Server: Port: 1\n",
                  "yaml: mapping values are not allowed in this context"},
        FaultCase{"UnterminatedQuoteFromLineTwo",
                  "Server:\n  Port: \"abc\n",
                  "yaml: line 2: found unexpected end of stream"},
        FaultCase{"StructureFaultTakesContextLine",
                  "Server:\n  Port: 1\n  - x\n",
                  "yaml: line 1: did not find expected key"},
        FaultCase{"StructureFaultTakesProblemLine",
                  "Server:\n  Port: 1\n Paths: x\n",
                  "yaml: line 2: did not find expected key"},
        FaultCase{"FlowSequenceNotClosed",
                  "x:\n  y: [1, 2\nz: 3\n",
                  "yaml: line 1: did not find expected ',' or ']'"},
        FaultCase{
            "UndefinedTagHandle", "\n\na: !x!y b\n", "yaml: line 2: found undefined tag handle"},
        FaultCase{
            "InvalidLeadingOctet", "Server: {Port: \xff}\n", "yaml: invalid leading UTF-8 octet"},
        FaultCase{"InvalidTrailingOctetOnLaterLine",
                  "a: 1\nb: 2\nServer: {Port: \xc3\x28}\n",
                  "yaml: invalid trailing UTF-8 octet"},
        FaultCase{
            "ControlCharacter", "a: 1\nb: \x01\n", "yaml: control characters are not allowed"},
        FaultCase{"IncompleteUtf16",
                  std::string("\xff\xfe"
                              "a\0:\0 \0b",
                              9),
                  "yaml: incomplete UTF-16 character"},
        FaultCase{"TooDeepFlow",
                  std::string(10001, '[') + std::string(10001, ']'),
                  "yaml: exceeded max depth of 10000"},
        FaultCase{"TooDeepOnLaterLine",
                  "a: 1\nb: " + std::string(10001, '{'),
                  "yaml: line 2: exceeded max depth of 10000"},
        FaultCase{
            "TooDeepBlock", deepBlock(10001), "yaml: line 10001: exceeded max depth of 10000"}),
    testsupport::ByName());

// A fault names the tag, the value if it is a scalar, and the target. Plain scalars get the tag
// their text resolves to, so 08080 is !!float, while quoted ones are !!str. A value longer than
// ten characters is cut to seven and "...": abcdefghijk becomes abcdefg..., while abcdefghij
// stays. Characters are counted, not bytes. An aliased value is reported at the line of its
// anchor. NestingAtTheLimitStillDecoded adds 9998 levels to the outer mapping and the one under
// Paths, which makes 10000.
INSTANTIATE_TEST_SUITE_P(
    Types, YamlFaults,
    testing::Values(
        FaultCase{"ScalarForGroup",
                  "Server: 81\n",
                  kUnmarshal + "line 1: cannot unmarshal !!int `81` into config.Server"},
        FaultCase{"SequenceForText",
                  "Server:\n  Port: [1, 2]\n",
                  kUnmarshal + "line 2: cannot unmarshal !!seq into string"},
        FaultCase{"MappingForText",
                  "Paths:\n  Web:\n    a: 1\n",
                  kUnmarshal + "line 3: cannot unmarshal !!map into string"},
        FaultCase{"SequenceForGroup",
                  "Paths:\n  - a\n",
                  kUnmarshal + "line 2: cannot unmarshal !!seq into config.Paths"},
        FaultCase{"PlainScalarDocument",
                  "hello",
                  kUnmarshal + "line 1: cannot unmarshal !!str `hello` into config.Configuration"},
        FaultCase{"SequenceDocument",
                  "\n- 1\n",
                  kUnmarshal + "line 2: cannot unmarshal !!seq into config.Configuration"},
        FaultCase{"LongValueCut",
                  "Paths: abcdefghijk\n",
                  kUnmarshal + "line 1: cannot unmarshal !!str `abcdefg...` into config.Paths"},
        FaultCase{"TenCharactersKept",
                  "Paths: abcdefghij\n",
                  kUnmarshal + "line 1: cannot unmarshal !!str `abcdefghij` into config.Paths"},
        FaultCase{
            "CutCountsCharacters",
            "Paths: \xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\n",
            kUnmarshal +
                "line 1: cannot unmarshal !!str `\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4...` into config.Paths"},
        FaultCase{"BoolTag",
                  "Server: true\n",
                  kUnmarshal + "line 1: cannot unmarshal !!bool `true` into config.Server"},
        FaultCase{"FloatTag",
                  "Server: 1e3\n",
                  kUnmarshal + "line 1: cannot unmarshal !!float `1e3` into config.Server"},
        FaultCase{"LeadingZeroIsFloat",
                  "Server: 08080\n",
                  kUnmarshal + "line 1: cannot unmarshal !!float `08080` into config.Server"},
        FaultCase{
            "TimestampTag",
            "Server: 2001-12-14\n",
            kUnmarshal + "line 1: cannot unmarshal !!timestamp `2001-12-14` into config.Server"},
        FaultCase{"QuotedIsStr",
                  "Server: '81'\n",
                  kUnmarshal + "line 1: cannot unmarshal !!str `81` into config.Server"},
        FaultCase{"QuotedEmptyIsStr",
                  "Server: \"\"\n",
                  kUnmarshal + "line 1: cannot unmarshal !!str `` into config.Server"},
        FaultCase{"ExplicitTagAsWritten",
                  "Server: !port 81\n",
                  kUnmarshal + "line 1: cannot unmarshal !port `81` into config.Server"},
        FaultCase{"BinaryTag",
                  "Server: !!binary aGk=\n",
                  kUnmarshal + "line 1: cannot unmarshal !!binary `aGk=` into config.Server"},
        FaultCase{"TaggedSequence",
                  "Server:\n  Port: !!set [1]\n",
                  kUnmarshal + "line 2: cannot unmarshal !!set into string"},
        FaultCase{"SequenceKey",
                  "Server:\n  ? [a]\n  : 1\n",
                  kUnmarshal + "line 2: cannot unmarshal !!seq into string"},
        FaultCase{"AliasShowsTarget",
                  "a: &a [1]\nServer: {Port: *a}\n",
                  kUnmarshal + "line 1: cannot unmarshal !!seq into string"},
        FaultCase{
            "AllInDocumentOrder",
            "Server:\n  Port: [1]\nPaths: x\nMore: 1\nServer2: {}\n",
            kUnmarshal +
                "line 2: cannot unmarshal !!seq into string\n  line 3: cannot unmarshal !!str `x` into config.Paths"},
        FaultCase{"MergedValueFault",
                  "Server:\n  <<: {Port: [1]}\n",
                  kUnmarshal + "line 2: cannot unmarshal !!seq into string"},
        FaultCase{"NestingAtTheLimitStillDecoded",
                  "Paths:\n  Web:\n" + deepBlock(9998, 4),
                  kUnmarshal + "line 3: cannot unmarshal !!map into string"}),
    testsupport::ByName());

// Every pair of equal keys is a fault of its own, so three keys give 2-1, 3-1 and 3-2. Keys are
// compared after quotes and escapes are resolved. A mapping with duplicates is not decoded: in
// MappingNotDecoded the list under Port brings no type fault, and in InTextPositionBeforeTypeFault
// the duplicate replaces the usual complaint that a mapping is no string. The message escapes
// control characters and special blanks in the key, while the emoji is written as it is.
INSTANTIATE_TEST_SUITE_P(
    Keys, YamlFaults,
    testing::Values(
        FaultCase{"DuplicatePort",
                  "Server:\n  Port: 1\n  Port: 2\n",
                  kUnmarshal + "line 3: mapping key \"Port\" already defined at line 2"},
        FaultCase{"ThreeOccurrences",
                  "a: 1\na: 2\na: 3\n",
                  kUnmarshal + "line 2: mapping key \"a\" already defined at line 1\n  "
                               "line 3: mapping key \"a\" already defined at line 1\n  "
                               "line 3: mapping key \"a\" already defined at line 2"},
        FaultCase{"QuotedAndPlainAreEqual",
                  "Server: {Port: 1, \"Port\": 2}\n",
                  kUnmarshal + "line 1: mapping key \"Port\" already defined at line 1"},
        FaultCase{
            "KeyEscaped",
            "\"a\\tb\\\"\\u00a0\\u2028\\x7f\\U0001F600\": 1\n\"a\\tb\\\"\\u00a0\\u2028\\x7f\\U0001F600\": 2\n",
            kUnmarshal +
                "line 2: mapping key \"a\\tb\\\"\\u00a0\\u2028\\x7f\xf0\x9f\x98\x80\" already defined at line 1"},
        FaultCase{"MappingNotDecoded",
                  "Server:\n  Port: [1]\n  Port: 2\n",
                  kUnmarshal + "line 3: mapping key \"Port\" already defined at line 2"},
        FaultCase{"AfterTypeFault",
                  "Paths: 1\nServer:\n  Port: 1\n  Port: 2\n",
                  kUnmarshal + "line 1: cannot unmarshal !!int `1` into config.Paths\n  "
                               "line 4: mapping key \"Port\" already defined at line 3"},
        FaultCase{"InTextPositionBeforeTypeFault",
                  "Server:\n  Port: {a: 1, a: 2}\n",
                  kUnmarshal + "line 2: mapping key \"a\" already defined at line 2"}),
    testsupport::ByName());

// These faults are reported alone, without the type faults: in UnknownAnchorBeforeTypeFault the 1
// for Server is wrong too, but only the anchor is named. An anchor must come before its alias in
// the text. A merge takes a mapping, an alias to one, or a list of these written in place; an
// alias to a list is refused, as is null. Base64 is checked before the target, so
// BadBase64ForGroup reports the data and not the group.
INSTANTIATE_TEST_SUITE_P(
    Decoding, YamlFaults,
    testing::Values(
        FaultCase{
            "UnknownAnchor", "Server: {Port: *nope}\n", "yaml: unknown anchor 'nope' referenced"},
        FaultCase{"AliasBeforeAnchor",
                  "Server: {Port: *p}\nx: &p 1\n",
                  "yaml: unknown anchor 'p' referenced"},
        FaultCase{"UnknownAnchorBeforeTypeFault",
                  "Server: 1\nPaths: *nope\n",
                  "yaml: unknown anchor 'nope' referenced"},
        FaultCase{
            "SelfContaining", "Server: &s\n  <<: *s\n", "yaml: anchor 's' value contains itself"},
        FaultCase{"SelfContainingInList",
                  "Server: &s\n  <<: [{Port: 1}, *s]\n",
                  "yaml: anchor 's' value contains itself"},
        FaultCase{"MergeScalar",
                  "Server:\n  <<: 1\n",
                  "yaml: map merge requires map or sequence of maps as the value"},
        FaultCase{"MergeNull",
                  "Server:\n  <<:\n",
                  "yaml: map merge requires map or sequence of maps as the value"},
        FaultCase{"MergeAliasToScalar",
                  "a: &a 1\nServer:\n  <<: *a\n",
                  "yaml: map merge requires map or sequence of maps as the value"},
        FaultCase{"MergeAliasToSequence",
                  "a: &a [{Port: 1}]\nServer:\n  <<: *a\n",
                  "yaml: map merge requires map or sequence of maps as the value"},
        FaultCase{"MergeListWithScalar",
                  "Server:\n  <<: [{Port: [1]}, 2]\n",
                  "yaml: map merge requires map or sequence of maps as the value"},
        FaultCase{"BadBase64",
                  "Server:\n  Port: !!binary \"not base64!\"\n",
                  "yaml: !!binary value contains invalid base64 data"},
        FaultCase{"BadBase64Padding",
                  "Server:\n  Port: !!binary QQ=\n",
                  "yaml: !!binary value contains invalid base64 data"},
        FaultCase{"BadBase64ForGroup",
                  "Server: !!binary abc\n",
                  "yaml: !!binary value contains invalid base64 data"},
        FaultCase{"BillionLaughs", laughs(), "yaml: document contains excessive aliasing"}),
    testsupport::ByName());

// links anchored mappings, each merging the one before; the group merges the last.
std::string mergeChain(int links) {
  // mergeChain(3) has a0 hold Port 1, a1 merge a0, a2 merge a1 and Server merge a2. links must be
  // at least 1, since the last name is built from links - 1.
  std::string text = "a0: &a0 {Port: 1}\n";
  for (int i = 1; i < links; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: *a" +
            std::to_string(i - 1) + "}\n";
  }
  return text + "Server: {<<: *a" + std::to_string(links - 1) + "}\n";
}

TEST(YamlDecode, LongAliasChains) {
  // The mappings nest only two deep in the text, but each alias followed counts toward the depth
  // limit, so 9990 links pass and 10001 do not.
  Outcome outcome = decode(mergeChain(9990));
  EXPECT_EQ(outcome.fault, std::nullopt);
  EXPECT_EQ(outcome.record.port, "1");
  EXPECT_EQ(decode(mergeChain(10001)).fault, "yaml: exceeded max depth of 10000");
}

TEST(YamlDecode, FaultListIsCutAtTenThousand) {
  // 200 equal keys make 19900 pairs; the 10000th pairs the keys on lines 59 and 170.
  std::string text;
  // One key a line, so that key number n lies on line n.
  for (int i = 0; i < 200; ++i) text += "a: 1\n";
  std::optional<std::string> fault = decode(text).fault;
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->rfind(kUnmarshal + "line 2: mapping key \"a\" already defined at line 1\n", 0),
            0u);
  const std::string tail =
      "\n  line 170: mapping key \"a\" already defined at line 59\n  too many errors; only the first 10000 are shown";
  // Without this check a shorter message would make the subtraction below wrap around and substr
  // throw.
  ASSERT_GE(fault->size(), tail.size());
  EXPECT_EQ(fault->substr(fault->size() - tail.size()), tail);
}

// Large nodes reached through many aliases: decoding does the work for each node once, so
// these finish as fast as the text is read.
TEST(YamlDecode, RepeatedReferencesStayCheap) {
  // One MiB of text. Copied for each of the 20000 references it would come to about 19.5 GiB, so
  // its cost must not grow with the number of uses.
  const std::string big(1 << 20, 'x');
  const int references = 20000;

  std::string keys = "big: &big " + big + "\n";
  std::string server = "Server: {";
  for (int i = 0; i < references; ++i) {
    keys += "k" + std::to_string(i) + ": &k" + std::to_string(i) + " Port\n";
    // Every key is an alias to the text Port, yet no duplicate fault is expected, so aliased keys
    // are not compared with each other. The blank before the colon keeps the colon out of the
    // alias name.
    server += (i ? ", *k" : "*k") + std::to_string(i) + " : *big";
  }
  Outcome outcome = decode(keys + server + "}\n");
  EXPECT_EQ(outcome.fault, std::nullopt);
  EXPECT_EQ(outcome.record.port, big);

  // A merge list of 20000 small mappings, each with the alias *m as its key; both texts below
  // define m and put this list under Server.
  std::string merges = "{<<: [{*m : 1}";
  for (int i = 1; i < references; ++i) merges += ", {*m : 1}";
  merges += "]}\n";
  std::string mapping = "m: &m {";
  // m becomes a mapping of 50000 entries, which cannot serve as a key. Walking it anew for each of
  // the 20000 uses would mean 10^9 entries.
  for (int i = 0; i < 50000; ++i) mapping += (i ? ", a" : "a") + std::to_string(i) + ": 1";
  std::optional<std::string> fault = decode(mapping + "}\nServer: " + merges).fault;
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->rfind(kUnmarshal + "line 1: cannot unmarshal !!map into string\n", 0), 0u);
  EXPECT_NE(fault->find("too many errors; only the first 10000 are shown"), std::string::npos);

  std::string base64;
  // 262144 times four characters make 1 MiB of base64, which decodes to 786432 bytes. Here the key
  // is valid text that no field has, so there is no fault.
  for (int i = 0; i < (1 << 18); ++i) base64 += "QUJD";
  EXPECT_EQ(decode("m: &m !!binary " + base64 + "\nServer: " + merges).fault, std::nullopt);
}

TEST(YamlDecode, FieldsDecodedBeforeAFaultKeepTheirValues) {
  // Server stands before Paths, so its port is already stored when the type fault is met, and the
  // fault does not clear it. A filled record is therefore no sign of success; the result has to be
  // checked.
  Outcome outcome = decode("Server:\n  Port: 80\nPaths: 1\n");
  EXPECT_EQ(outcome.record.port, "80");
  EXPECT_EQ(outcome.fault, kUnmarshal + "line 3: cannot unmarshal !!int `1` into config.Paths");
}

TEST(YamlDecode, UnreadAliasExpansionCostsNothing) {
  // The same laughs under keys nobody reads, and as a value no record descends into.
  std::string text = laughs();
  // Replaces the last line, which merged l9, by one that gives l9 to a text field.
  text.replace(text.rfind("Server"), std::string::npos, "Server: {Port: *l9}\n");
  EXPECT_EQ(decode(text).fault, kUnmarshal + "line 10: cannot unmarshal !!map into string");
}

}  // namespace
