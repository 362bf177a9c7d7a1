// Header fields, the request context and the path helpers.
#include <lumaris/http/headers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <lumaris/http/context.h>
#include <lumaris/http/request.h>
#include <lumaris/http/url.h>

namespace {

// Lookups ignore case, but the fields keep their order and the spelling they were added with. Get
// gives the first match and Values gives them in order. Get answers "" for a missing name, so only
// Has can tell a missing field from an empty one.
TEST(Headers, CaseInsensitiveOrderedMultiValued) {
  http::Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("x-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  EXPECT_FALSE(h.Has("Content-Typ"));
  EXPECT_EQ(h.Get("missing"), "");

  // Set folds the two x-a fields into one: the first takes the new value and the second goes, so
  // three fields become two. A name not yet present is appended at the end instead.
  h.Set("X-A", "3");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[1].name, "x-a");  // the first field keeps its place and spelling
  EXPECT_EQ(h.Fields()[1].value, "3");
  h.Set("New", "v");
  EXPECT_EQ(h.Fields().back().name, "New");
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Fields().size(), 2u);
  h.Clear();
  EXPECT_TRUE(h.Empty());
}

// Cleared fields lend their texts to the next request's fields; nothing of the old ones may show
// through, in the headers themselves or in a copy of them.
TEST(Headers, ReusedTextsCarryNothingOver) {
  http::Headers h;
  h.Add("X-Long-Old-Name", std::string(200, 'o'));
  h.Add("Host", "old.example");
  h.Add("Big", std::string(300, 'b'));  // too long to keep
  h.Clear();
  h.Add("A", "1");
  h.Add("Host", "new");
  EXPECT_EQ(h.Get("host"), "new");
  EXPECT_FALSE(h.Has("X-Long-Old-Name"));
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].name, "A");
  EXPECT_EQ(h.Fields()[0].value, "1");

  http::Headers copy = h;
  copy.Add("C", "3");
  ASSERT_EQ(copy.Fields().size(), 3u);
  EXPECT_EQ(copy.Fields()[1].value, "new");
  EXPECT_EQ(copy.Fields()[2].name, "C");
  EXPECT_EQ(copy.Fields()[2].value, "3");
  EXPECT_EQ(h.Fields().size(), 2u);  // the copy's fields are its own

  for (int round = 0; round < 3; ++round) {  // repeated reuse keeps the list exact
    h.Clear();
    h.Add("Round", std::to_string(round));
    ASSERT_EQ(h.Fields().size(), 1u);
    EXPECT_EQ(h.Get("round"), std::to_string(round));
  }

  auto listed = [](const http::Headers& headers) {
    std::vector<std::string> out;
    for (const auto& f : headers.Fields())
      out.push_back(std::string(f.name) + "=" + std::string(f.value));
    return out;
  };
  // Fields taken out of the middle lend their texts as well; the others keep their order.
  h.Clear();
  for (const char* name : {"A", "B", "a", "C", "A"}) h.Add(name, std::string(name) + "-old");
  h.Set("a", "one");
  h.Del("b");
  h.Add("D", "d");
  EXPECT_EQ(listed(h), (std::vector<std::string>{"A=one", "C=C-old", "D=d"}));
  // A list longer than the fields kept for reuse starts over exactly.
  for (int i = 0; i < 100; ++i) h.Add("F" + std::to_string(i), std::string(i, 'f'));
  h.Clear();
  h.Add("G", "g");
  EXPECT_EQ(listed(h), (std::vector<std::string>{"G=g"}));
  http::Headers moved = std::move(h);
  EXPECT_EQ(listed(moved), (std::vector<std::string>{"G=g"}));
  EXPECT_TRUE(h.Empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  h.Add("H", "h");
  EXPECT_EQ(listed(h), (std::vector<std::string>{"H=h"}));
}

// Texts of every length up to past the short copies come back byte for byte, next to each other.
TEST(Headers, TextsOfEveryShortLength) {
  http::Headers h;
  std::vector<std::string> texts;
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += static_cast<char>('A' + (n + i) % 26);
    texts.push_back(t);
    h.Add("N" + t, t);
  }
  ASSERT_EQ(h.Fields().size(), texts.size());
  for (std::size_t n = 0; n < texts.size(); ++n) {
    EXPECT_EQ(h.Fields()[n].name, "N" + texts[n]);
    EXPECT_EQ(h.Fields()[n].value, texts[n]);
  }
}

// The fields' texts share one block that grows while fields come; a text given may be a view of
// the list's own, through growth, replacement in place and replacement by a longer value.
TEST(Headers, TextsThatAreViewsOfTheListItself) {
  http::Headers h;
  h.Add("Origin", "first-value");
  for (int i = 0; i < 40; ++i) {  // each field a view of the last, the block growing on the way
    std::string_view last = h.Fields().back().value;
    h.Add("N" + std::to_string(i), last);
  }
  EXPECT_EQ(h.Get("n39"), "first-value");
  EXPECT_EQ(h.Get("origin"), "first-value");

  h.Set("Origin", h.Get("Origin").substr(6));  // shorter: in place, overlapping its old value
  EXPECT_EQ(h.Get("Origin"), "value");
  h.Set("N0", h.Get("N1"));  // as long as the old one
  EXPECT_EQ(h.Get("N0"), "first-value");
  std::string big(5000, 'x');
  h.Set("N1", big);  // longer than any room yet: the block grows and takes it
  EXPECT_EQ(h.Get("N1"), big);
  for (int i = 2; i < 6; ++i) {  // longer values that are views of the list, the block growing
    std::string name = "N" + std::to_string(i);
    h.Set(name, h.Get("N1"));
    EXPECT_EQ(h.Get(name), big) << name;
  }
  for (int i = 0; i < 4; ++i) h.Add(h.Fields()[3].name, h.Get("N1"));  // names of its own too
  EXPECT_EQ(h.Values("n2").size(), 5u);
  EXPECT_EQ(h.Values("n2").back(), big);
  EXPECT_EQ(h.Get("N6"), "first-value");  // untouched fields moved with the block

  http::Headers copy = h;
  h.Clear();  // the large block goes; the copy keeps its own texts
  EXPECT_EQ(copy.Get("N2"), big);
  EXPECT_EQ(copy.Values("n2").size(), 5u);
  EXPECT_EQ(copy.Get("Origin"), "value");
  h.Add("Empty", "");
  EXPECT_TRUE(h.Has("empty"));
  EXPECT_EQ(h.Get("empty"), "");
}

// A fixed field takes the place of the fields of its name, whatever their letter case; a value
// set over it later is the list's own (the fixed text is never written), and copies, growth and
// Clear leave the fixed texts as they are.
TEST(Headers, FixedFieldsSetAndReplaced) {
  constexpr http::FixedField kType("Content-Type: text/plain; charset=utf-8\r\n");
  static_assert(kType.Name() == "Content-Type");
  static_assert(kType.Value() == "text/plain; charset=utf-8");
  http::Headers h;
  h.Add("A", "1");
  h.Add("content-type", "text/html");
  h.Add("B", "2");
  h.Add("CONTENT-TYPE", "text/css");
  h.Set(kType);
  ASSERT_EQ(h.Fields().size(), 3u);
  EXPECT_EQ(h.Fields()[1].name, "Content-Type");  // in the first one's place, in its spelling
  EXPECT_EQ(h.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(h.Fields()[1].fixed);

  http::Headers copy = h;
  for (int i = 0; i < 20; ++i) h.Add("Grow" + std::to_string(i), std::string(100, 'g'));
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  h.Set("Content-Type", "a");  // shorter than the fixed value, yet not written over it
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_FALSE(h.Fields()[1].fixed);
  EXPECT_EQ(kType.Value(), "text/plain; charset=utf-8");
  EXPECT_EQ(copy.Get("Content-Type"), "text/plain; charset=utf-8");

  h.Clear();
  h.Set(kType);
  h.Set(http::FixedField("X-Content-Type-Options: nosniff\r\n"));
  h.Set(kType);
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
}

// Fields whose texts lie in one text are the list's own after it is copied once, beside fields
// added one by one, through growth and reuse.
TEST(Headers, FieldsAddedWithinOneText) {
  auto listed = [](const http::Headers& headers) {
    std::string out;
    for (const auto& f : headers.Fields()) out.append(f.name).append("=").append(f.value) += ';';
    return out;
  };
  http::Headers h;
  for (int round = 0; round < 3; ++round) {
    h.Clear();
    h.Add("Before", "b");
    const std::string agent(round == 1 ? 300 : 3, 'u');  // the second round grows the room
    std::string lines = "Host: example\r\nX-Empty:\r\nUser-Agent: " + agent;
    auto at = [&](std::string_view part) {
      return std::string_view(lines).substr(lines.find(part), part.size());
    };
    const http::Headers::Field fields[] = {{at("Host"), at("example")},
                                           {at("X-Empty"), at("X-Empty:").substr(8)},
                                           {at("User-Agent"), at(agent)}};
    h.AddWithin(lines, fields);
    std::fill(lines.begin(), lines.end(), '#');  // the list holds copies, not views of the text
    EXPECT_EQ(listed(h), "Before=b;Host=example;X-Empty=;User-Agent=" + agent + ";") << round;
    EXPECT_EQ(h.Get("user-agent"), agent);
    EXPECT_TRUE(h.Has("x-empty"));
    h.Add("After", std::string(200, 'a'));  // growth moves the copied texts with the rest
    EXPECT_EQ(h.Get("HOST"), "example");
  }
  h.Clear();
  h.AddWithin("", {});
  EXPECT_TRUE(h.Empty());
}

// Every look-up answers as a search of the fields would, for names of any case, of one byte or
// none, ending in a byte that is no letter, through each change of the list.
TEST(Headers, LookUpsAnswerAsTheFieldsSay) {
  const std::vector<std::string> names = {"Host",
                                          "HOST",
                                          "host",
                                          "Accept",
                                          "x-real-ip",
                                          "X-REAL-IP",
                                          "X-Real-Ip",
                                          "Expect",
                                          "a",
                                          "A",
                                          "",
                                          "@",
                                          "`",
                                          "[x",
                                          "{X",
                                          "Content-Length",
                                          "content-lengtH",
                                          "TE",
                                          "te",
                                          "Cookie"};
  auto check = [&](const http::Headers& h, const std::string& when) {
    for (const std::string& name : names) {
      std::vector<std::string_view> values;
      for (const auto& f : h.Fields()) {
        if (http::EqualFold(f.name, name)) values.push_back(f.value);
      }
      EXPECT_EQ(h.Has(name), !values.empty()) << when << ": " << name;
      EXPECT_EQ(h.Get(name), values.empty() ? "" : values.front()) << when << ": " << name;
      EXPECT_EQ(h.Values(name), values) << when << ": " << name;
    }
  };
  http::Headers h;
  check(h, "empty");
  for (const char* name : {"hOST", "X-Real-IP", "", "`", "[x", "te", "Content-Length"}) {
    h.Add(name, std::string(name) + "-v");
  }
  check(h, "added");
  h.Set("EXPECT", "100-continue");
  h.Set("x-real-ip", "");
  h.Set(http::FixedField("Cookie: c=1\r\n"));
  check(h, "set");
  h.Del("HOST");
  h.Del("TE");
  check(h, "deleted");
  http::Headers copy = h;
  check(copy, "copied");
  http::Headers moved = std::move(copy);
  check(moved, "moved");
  check(copy, "moved from");  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  h.Clear();
  check(h, "cleared");
  h.Add("a", "1");
  check(h, "added after clear");
}

TEST(Headers, EqualFold) {
  EXPECT_TRUE(http::EqualFold("Host", "hOST"));
  EXPECT_FALSE(http::EqualFold("Host", "Hos"));
  // '[' (0x5B) and '{' (0x7B) differ only in bit 0x20, as 'A' and 'a' do, so a fold that merely
  // set that bit would wrongly match them.
  EXPECT_FALSE(http::EqualFold("a[", "A{"));  // only letters fold
  EXPECT_TRUE(http::EqualFold("", ""));
}

// A value is found by its exact key and the exact type it was stored as. Get returns a pointer,
// null when either differs: 7 is stored as an int, so asking for a long gives null although the
// number would fit.
TEST(Context, SetGetReplaceAndTypes) {
  http::Context c;
  c.Set("X-Quendo-Request-Id", std::array<std::uint8_t, 16>{1, 2, 3});
  c.Set("n", 7);
  c.Set("wait.group", std::make_shared<int>(42));
  struct Big {
    char bytes[100];
  };
  c.Set("big", Big{{'q'}});
  c.Set("text", std::string("hello"));

  ASSERT_NE(c.Get<int>("n"), nullptr);
  EXPECT_EQ(*c.Get<int>("n"), 7);
  EXPECT_EQ(c.Get<long>("n"), nullptr);  // wrong type
  EXPECT_EQ(c.Get<int>("N"), nullptr);   // keys are exact
  EXPECT_EQ((*c.Get<std::array<std::uint8_t, 16>>("X-Quendo-Request-Id"))[2], 3);
  EXPECT_EQ(**c.Get<std::shared_ptr<int>>("wait.group"), 42);
  EXPECT_EQ(c.Get<Big>("big")->bytes[0], 'q');
  EXPECT_EQ(*c.Get<std::string>("text"), "hello");

  // Replacing a value may change its type. The old type must then stop matching, or Get<int> would
  // read the bytes of a string as a number.
  c.Set("n", std::string("now text"));
  EXPECT_EQ(c.Get<int>("n"), nullptr);
  EXPECT_EQ(*c.Get<std::string>("n"), "now text");

  // The move must leave the source empty as well as fill the target. Otherwise both contexts would
  // hold, and later destroy, the same value.
  http::Context moved(std::move(c));
  EXPECT_EQ(*moved.Get<std::string>("text"), "hello");
  EXPECT_EQ(c.Get<std::string>("text"), nullptr);
}

// The use count shows who still owns the value: 2 while the context holds its copy beside the
// local one, 1 once the context has let go. Repeating the round shows that a cleared context can
// be filled again.
TEST(Context, ClearReleasesValues) {
  auto shared = std::make_shared<int>(1);
  http::Context c;
  for (int round = 0; round < 3; ++round) {
    c.Set("wait.group", shared);
    c.Set("other", std::make_shared<std::string>(std::string(200, 'x')));
    EXPECT_EQ(shared.use_count(), 2);
    c.Clear();
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(c.Get<std::shared_ptr<int>>("wait.group"), nullptr);
  }
  // The context is moved into one that dies at the end of the next block. A count of 1 after that,
  // with c still alive, shows that the destructor released the value and that the moved-from
  // context kept no reference.
  c.Set("wait.group", shared);
  { http::Context gone(std::move(c)); }
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(Path, DecodeAsPathAndAsQuery) {
  // raw, whether it decodes, as a path, as a query's name or value ("+" is a blank there only)
  const std::tuple<std::string, bool, std::string, std::string> cases[] = {
      {"/a%20b", true, "/a b", "/a b"},
      {"/a+b", true, "/a+b", "/a b"},
      {"+%2B+", true, "+++", " + "},
      {"/%2F%2f", true, "///", "///"},
      {"/%e2%82%AC", true, "/\xe2\x82\xac", "/\xe2\x82\xac"},
      {"/%", false, "", ""},
      {"/%2", false, "", ""},
      {"/%zz", false, "", ""},
      {"/%2g", false, "", ""},
      {"", true, "", ""},
  };
  for (const auto& [raw, ok, path, query] : cases) {
    SCOPED_TRACE(raw);
    std::string out;
    EXPECT_EQ(http::DecodePath(raw, out), ok);
    if (ok) {
      EXPECT_EQ(out, path);
    }
    // The same out string is used again, so the decoder has to replace its content. If it
    // appended, "/a%20b" would read "/a b/a b" here.
    EXPECT_EQ(http::DecodeQueryComponent(raw, out), ok);
    if (ok) {
      EXPECT_EQ(out, query);
    }
  }
}

// The cases fit one rule: the decoded path is used when encoding it again gives back the raw one,
// otherwise the raw path stays. "/a%2Fb" decodes to "/a/b", where the escaped slash can't be told
// from a separator, so it is kept raw. An empty path routes as "/".
TEST(Path, RoutingPathRule) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // raw path, decoded path, routing path
      {"/a/b", "/a/b", "/a/b"},
      {"/a%20b", "/a b", "/a b"},
      {"/a%2Fb", "/a/b", "/a%2Fb"},
      {"/a%2fb", "/a/b", "/a%2fb"},
      {"/%61", "/a", "/%61"},
      {"/a%20b%2F", "/a b/", "/a%20b%2F"},
      {"/x%E2%82%AC", "/x\xe2\x82\xac", "/x\xe2\x82\xac"},
      {"", "", "/"},
  };
  for (const auto& [raw, path, want] : cases) {
    SCOPED_TRACE(raw);
    http::Request r;
    r.rawPath = raw;
    r.path = path;
    EXPECT_EQ(http::RoutingPath(r), want);
    // A routePath that is already set wins over both other paths. It is set only after the first
    // check, and the Request is made anew for each case, so it can't reach the next one.
    r.routePath = "/set/by/mount";
    EXPECT_EQ(http::RoutingPath(r), "/set/by/mount");
  }
}

}  // namespace
