// Response heads without a socket: the head of each framing and status, the HTTP/1.0, HEAD and
// close rules, what a handler's fields may and may not put into a head, refusals, chunk lines.
#include <lumaris/http/response-head.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <lumaris/http/diag.h>
#include <lumaris/http/headers.h>

namespace {

using http::detail::Framing;
using http::detail::ResponseHead;

// Runs write with the server's Date text in hand, and gives what it wrote with that text as
// "<date>"; tried again when a second passed in between.
template <class Write>
std::string withDate(Write write) {
  // A head written just as the second changes may carry either text, so the result counts only if
  // the Date text is the same before and after. A retry calls write again, so write must produce
  // its whole output each time and not add to an earlier try.
  for (;;) {
    std::string before(http::DateText());
    std::string out = write();
    if (before != http::DateText()) continue;
    // Searching from the start again after a replacement ends, because "<date>" doesn't contain
    // the text searched for. A date that a handler set itself differs from the current one and
    // stays as it is.
    for (auto at = out.find(before); at != std::string::npos; at = out.find(before)) {
      out.replace(at, before.size(), "<date>");
    }
    return out;
  }
}

// The head WriteHead writes for these parts, in a text of exactly the room it asks for, and
// whether the connection ends after it.
std::pair<std::string, bool> headOf(const ResponseHead& head, const http::Headers& fields) {
  std::string out(http::detail::HeadBound(fields), '\0');
  const http::detail::WrittenHead written = http::detail::WriteHead(out.data(), head, fields);
  out.resize(written.size);
  return {out, written.close};
}

// Add, not Set, keeps repeated names such as "X-A" and "x-a" as separate fields in the order
// given.
http::Headers fieldsOf(const std::vector<std::pair<std::string, std::string>>& fields) {
  http::Headers h;
  for (const auto& [name, value] : fields) h.Add(name, value);
  return h;
}

// The braces of head fill ResponseHead in member order: status, framing, length, then three flags.
// The last two are close and http10; the first is false in the 204 and 304 cases, whose heads show
// no framing field. The closes member is what WriteHead must return, which can be true though
// head.close was not set, as when the handler sends "Connection: close".
struct HeadCase {
  std::string name;
  ResponseHead head;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string want;
  bool closes;
};

TEST(ResponseHead, HeadsForEachFramingStatusAndConnection) {
  const std::string date = "Date: <date>\r\n";
  const HeadCase cases[] = {
      {"length",
       {200, Framing::kLength, 5},
       {},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 5\r\n\r\n",
       false},
      {"length 0",
       {200, Framing::kLength, 0},
       {},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n",
       false},
      {"no length known",
       {200, Framing::kLength, -1},
       {},
       "HTTP/1.1 200 OK\r\n" + date + "\r\n",
       false},
      {"chunked",
       {200, Framing::kChunked},
       {},
       "HTTP/1.1 200 OK\r\n" + date + "Transfer-Encoding: chunked\r\n\r\n",
       false},
      {"until close",
       {200, Framing::kUntilClose, -1, true, true, true},
       {},
       "HTTP/1.1 200 OK\r\n" + date + "Connection: close\r\n\r\n",
       true},
      {"1.0 kept open",
       {200, Framing::kLength, 3, true, false, true},
       {},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 3\r\nConnection: keep-alive\r\n\r\n",
       false},
      {"1.0 closing",
       {200, Framing::kLength, 3, true, true, true},
       {},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 3\r\nConnection: close\r\n\r\n",
       true},
      {"no content",
       {204, Framing::kLength, 0, false},
       {},
       "HTTP/1.1 204 No Content\r\n" + date + "\r\n",
       false},
      {"not modified",
       {304, Framing::kChunked, -1, false},
       {},
       "HTTP/1.1 304 Not Modified\r\n" + date + "\r\n",
       false},
      {"unnamed status",
       {599, Framing::kLength, 0},
       {},
       "HTTP/1.1 599 status code\r\n" + date + "Content-Length: 0\r\n\r\n",
       false},
      {"handler fields in order",
       {404, Framing::kLength, 2},
       {{"Content-Type", "text/plain"}, {"X-A", "1"}, {"x-a", "2"}},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-A: 1\r\nx-a: 2\r\n" + date +
           "Content-Length: 2\r\n\r\n",
       false},
      // Framing and connection fields are the server's; a handler's "Connection: close" still
      // closes.
      {"framing fields dropped",
       {200, Framing::kChunked},
       {{"content-length", "99"}, {"Transfer-Encoding", "gzip"}, {"Connection", "keep-alive"}},
       "HTTP/1.1 200 OK\r\n" + date + "Transfer-Encoding: chunked\r\n\r\n",
       false},
      {"handler closes",
       {200, Framing::kLength, 1},
       {{"Connection", "Close"}},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 1\r\nConnection: close\r\n\r\n",
       true},
      {"handler date kept",
       {200, Framing::kLength, 1},
       {{"date", "Mon, 01 Jan 2001 00:00:00 GMT"}},
       "HTTP/1.1 200 OK\r\ndate: Mon, 01 Jan 2001 00:00:00 GMT\r\nContent-Length: 1\r\n\r\n",
       false},
      {"invalid names dropped",
       {200, Framing::kLength, 1},
       {{"Bad Name", "x"}, {"", "y"}, {"A:B", "z"}, {"Ok", "w"}},
       "HTTP/1.1 200 OK\r\nOk: w\r\n" + date + "Content-Length: 1\r\n\r\n",
       false},
      // Line breaks and NULs become blanks wherever they are, the eight-byte steps and the tail
      // alike.
      {"values cannot split the head",
       {200, Framing::kLength, 1},
       {{"X-Evil", "a\r\nInjected: yes"},
        {"X-Nul", std::string("0123456789\0x", 12)},
        {"X-Lf", "abc\n"}},
       "HTTP/1.1 200 OK\r\nX-Evil: a  Injected: yes\r\nX-Nul: 0123456789 x\r\nX-Lf: abc \r\n" +
           date + "Content-Length: 1\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Headers fields = fieldsOf(c.fields);
    bool closes = false;
    std::string got = withDate([&] {
      auto [out, close] = headOf(c.head, fields);
      closes = close;
      return out;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(closes, c.closes);
  }
}

// The checks of names and values go sixteen bytes at a step, shorter texts by words that overlap:
// every byte value, at every place of texts short and long, is judged as a byte-by-byte reading
// would.
TEST(ResponseHead, EveryByteAtEveryPlaceOfNamesAndValues) {
  auto nameByte = [](unsigned char c) { return c > ' ' && c < 0x7f && c != ':'; };
  auto valueByte = [](unsigned char c) {
    return c == '\r' || c == '\n' || c == '\0' ? ' ' : static_cast<char>(c);
  };
  for (std::size_t size : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40}) {
    for (std::size_t at = 0; at < size; ++at) {
      for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        std::string name(size, 'N');
        name[at] = c;
        std::string value(size, 'v');
        value[at] = c;
        http::Headers fields;
        fields.Add(name, "1");
        fields.Add("V", value);
        fields.Add("Date", "d");  // no Date of the server's, so the head is known in full
        const std::string out = headOf({200, Framing::kLength, -1}, fields).first;
        std::string want = "HTTP/1.1 200 OK\r\n";
        if (nameByte(static_cast<unsigned char>(b))) want += name + ": 1\r\n";
        std::string cleaned = value;
        cleaned[at] = valueByte(static_cast<unsigned char>(b));
        want += "V: " + cleaned + "\r\nDate: d\r\n\r\n";
        ASSERT_EQ(out, want) << "size " << size << " at " << at << " byte " << b;
      }
    }
  }
}

// A fixed field's line goes into the head as it stands, among the other fields in their order.
TEST(ResponseHead, FixedFieldsInTheirPlace) {
  http::Headers fields;
  fields.Add("X-Id", "7");
  fields.Set(http::FixedField("Content-Type: text/plain; charset=utf-8\r\n"));
  fields.Set(http::FixedField("X-Content-Type-Options: nosniff\r\n"));
  fields.Add("X-After", "a\rb");
  std::string got = withDate([&] { return headOf({404, Framing::kLength, 19}, fields).first; });
  EXPECT_EQ(got,
            "HTTP/1.1 404 Not Found\r\nX-Id: 7\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nX-After: a b\r\nDate: <date>\r\n"
            "Content-Length: 19\r\n\r\n");
}

// The room a head asks for holds its longest form: every framing and connection field, a status
// with no name, fields long and many. What follows the room is never written.
TEST(ResponseHead, AHeadStaysInTheRoomItAsksFor) {
  const http::Headers fieldSets[] = {
      {},
      fieldsOf({{"X-Big", std::string(5000, 'b')}}),
      fieldsOf({{"A", "1"},
                {"Connection", "close"},
                {"Content-Length", "12345678901234567890"},
                {"Transfer-Encoding", "chunked"},
                {"X-Nul", std::string(3, '\0')}}),
  };
  const ResponseHead heads[] = {
      {999, Framing::kLength, std::numeric_limits<long long>::max(), true, false, true},
      {599, Framing::kChunked, -1, true, false, true},
      {200, Framing::kUntilClose, -1, true, true, true},
  };
  for (const http::Headers& fields : fieldSets) {
    for (const ResponseHead& head : heads) {
      const std::size_t room = http::detail::HeadBound(fields);
      std::string out(room + 16, '~');
      const std::size_t size = http::detail::WriteHead(out.data(), head, fields).size;
      EXPECT_LE(size, room);
      EXPECT_EQ(out.substr(room), std::string(16, '~'));
      EXPECT_EQ(out.substr(size - 4, 4), "\r\n\r\n");
    }
  }
}

struct FramingCase {
  std::string name;
  bool http10;
  bool headRequest;
  long long declared;
  std::size_t buffered;  // of a body that fits the buffer
  Framing streamed;      // of a body that outgrew it
  long long streamedLength;
  bool streamedCloses;
  long long bufferedLength;
};

// FrameStreamed serves a body that outgrew the buffer: a declared length is used as it stands,
// otherwise 1.1 gets chunks and 1.0 is read until the connection closes. FrameBuffered knows the
// whole body, so its real size wins: 5000 declared with 10 buffered gives 10. Only a HEAD answer
// prefers the declared length, and falls back to the buffered size when there is none.
TEST(ResponseHead, FramingByDeclaredLengthVersionAndMethod) {
  const FramingCase cases[] = {
      {"1.1 undeclared", false, false, -1, 10, Framing::kChunked, -1, false, 10},
      {"1.1 declared", false, false, 5000, 10, Framing::kLength, 5000, false, 10},
      {"1.0 undeclared", true, false, -1, 10, Framing::kUntilClose, -1, true, 10},
      {"1.0 declared", true, false, 7, 7, Framing::kLength, 7, false, 7},
      // A HEAD answer says what the GET would: the declared length, not the empty body.
      {"HEAD declared", false, true, 5000, 0, Framing::kLength, 5000, false, 5000},
      {"HEAD undeclared", false, true, -1, 10, Framing::kChunked, -1, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHead streamed;
    streamed.http10 = c.http10;
    http::detail::FrameStreamed(streamed, c.declared);
    EXPECT_EQ(streamed.framing, c.streamed);
    EXPECT_EQ(streamed.length, c.streamedLength);
    EXPECT_EQ(streamed.close, c.streamedCloses);

    ResponseHead buffered;
    buffered.http10 = c.http10;
    http::detail::FrameBuffered(buffered, c.declared, c.buffered, c.headRequest);
    EXPECT_EQ(buffered.framing, Framing::kLength);
    EXPECT_EQ(buffered.length, c.bufferedLength);
    // A buffered body has a known length, so even the undeclared 1.0 case, which must close when
    // streamed, can leave the connection open.
    EXPECT_FALSE(buffered.close);
  }
}

TEST(ResponseHead, DeclaredLengthIsAWholeNonNegativeNumber) {
  const std::pair<std::string, long long> cases[] = {
      {"", -1},
      {"0", 0},
      {"12", 12},
      {"-3", -1},
      {"12a", -1},
      {" 12", -1},
      {"99999999999999999999", -1},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    http::Headers h;
    if (!value.empty()) h.Add("Content-Length", value);
    EXPECT_EQ(http::detail::DeclaredLength(h), want);
  }
}

TEST(ResponseHead, RefusalsArePlainTextThatCloses) {
  const std::pair<int, std::string> cases[] = {
      {400, "400 Bad Request"},
      {431, "431 Request Header Fields Too Large"},
      {501, "Unsupported transfer encoding"},
      {505, "505 HTTP Version Not Supported: unsupported protocol version"},
  };
  for (const auto& c : cases) {
    // Named rather than bound: clang 14 cannot capture a structured binding in a lambda.
    const int status = c.first;
    const std::string& body = c.second;
    SCOPED_TRACE(status);
    std::string got = withDate([&] {
      std::string out;
      http::detail::WriteRefusal(out, status, body);
      return out;
    });
    EXPECT_EQ(
        got,
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::detail::StatusText(status)) +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: <date>\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  }
}

TEST(ResponseHead, StatusTexts) {
  const std::pair<int, std::string> cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {204, "No Content"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {413, "Request Entity Too Large"},
      {418, "I'm a teapot"},
      {431, "Request Header Fields Too Large"},
      {505, "HTTP Version Not Supported"},
      {299, "status code"},
      {999, "status code"},
  };
  for (const auto& [status, text] : cases)
    EXPECT_EQ(http::detail::StatusText(status), text) << status;
}

// Named statuses have their lines made beforehand, the others made in the head: every status a
// handler may give starts its head with the number and the reason StatusText names.
TEST(ResponseHead, StatusLineOfEveryStatus) {
  for (int status = 100; status <= 999; ++status) {
    const std::string out = headOf({status, Framing::kLength, 0}, {}).first;
    const std::string want = "HTTP/1.1 " + std::to_string(status) + " " +
                             std::string(http::detail::StatusText(status)) + "\r\n";
    ASSERT_EQ(out.substr(0, want.size()), want);
  }
}

// The head's Date is made once a second on each thread: read over a change of second, it is
// always the text of the second the clock shows, the new one from the first read after it.
TEST(ResponseHead, DateTextFollowsTheSecond) {
  auto second = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return ts.tv_sec;
  };
  auto httpDate = [](time_t t) {
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, n);
  };
  const time_t start = second();
  int checked = 0;
  bool changed = false;
  // Up to a change of second, which comes within one whatever the phase; bounded at three.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!changed && std::chrono::steady_clock::now() < deadline) {
    const time_t before = second();
    const std::string date(http::DateText());
    if (second() != before) continue;  // the second turned during the read
    ASSERT_EQ(date, httpDate(before));
    ++checked;
    changed = before != start;
  }
  EXPECT_TRUE(changed);
  EXPECT_GT(checked, 1);
}

TEST(ResponseHead, ChunkLines) {
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "0\r\n"},
      {1, "1\r\n"},
      {15, "f\r\n"},
      {16, "10\r\n"},
      {2049, "801\r\n"},
      {std::numeric_limits<std::size_t>::max(), "ffffffffffffffff\r\n"},
  };
  for (const auto& [size, want] : cases) {
    char line[http::detail::kChunkLineSize];
    std::size_t n = http::detail::ChunkLine(line, size);
    EXPECT_EQ(std::string(line, n), want) << size;
  }
}

}  // namespace
