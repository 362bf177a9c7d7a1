// The request reader without a socket: heads and bodies fed in two pieces cut at every position
// read as when fed whole, the server's own refusals, the header block limit, later 1.x versions,
// and requests that follow one another in the same input.
#include <lumaris/http/request-reader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <lumaris/http/request.h>

namespace {

using http::detail::kHeaderLimit;
using http::detail::RequestReader;
using Head = RequestReader::Head;
using Body = RequestReader::Body;

// Puts bytes into the input as a read from the socket would.
void feed(RequestReader& reader, std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> room = reader.Input().prepare();
    ASSERT_FALSE(room.empty()) << "the input is full";
    std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    reader.Input().commit(n);
    bytes.remove_prefix(n);
  }
}

// One connection's reading: its Request and the reader that fills it.
struct Reading {
  http::Request req;
  RequestReader reader{req};

  // Reads a head fed as bytes[0, cut) and, when that is not enough, the rest.
  Head headOf(std::string_view bytes, std::size_t cut) {
    reader.Start();
    feed(reader, bytes.substr(0, cut));
    Head h = reader.ReadHead();
    if (h != Head::kIncomplete) return h;
    feed(reader, bytes.substr(cut));
    return reader.ReadHead();
  }

  // Reads the whole body into pieces of at most piece bytes; the bytes from cut on are fed only
  // once the reader asks for more. Returns what it read, or "<malformed>".
  std::string bodyOf(std::string_view rest, std::size_t cut, std::size_t piece) {
    std::string got;
    feed(reader, rest.substr(0, cut));
    bool fed = false;
    for (int round = 0; round < 10000; ++round) {
      std::string buf(piece, '\0');
      RequestReader::BodyPart part = reader.ReadBody(buf);
      switch (part.state) {
        case Body::kBytes: got.append(buf, 0, part.size); break;
        case Body::kEnd: return got;
        case Body::kMalformed: return "<malformed>";
        case Body::kIncomplete:
          if (fed) return got + "<incomplete>";
          feed(reader, rest.substr(cut));
          fed = true;
          break;
      }
    }
    return "<no end>";
  }
};

struct HeadCase {
  std::string name;
  std::string bytes;
  int status;        // 0: read, not refused
  std::string text;  // the refusal's text, or "path?query minor keep-alive" of a head read
};

// What a head that was read says: "method path?query version connection".
std::string summary(const Reading& r) {
  return r.req.method + " " + r.req.path + "?" + r.req.rawQuery + " 1." +
         std::to_string(r.req.versionMinor) + (r.reader.KeepAlive() ? " keep-alive" : " close");
}

// Reads c cut at every position; each reading must come out the same.
void expectRead(const HeadCase& c) {
  for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
    SCOPED_TRACE(c.name + ", cut at " + std::to_string(cut));
    Reading r;
    Head h = r.headOf(c.bytes, cut);
    if (c.status == 0) {
      ASSERT_EQ(h, Head::kReady);
      EXPECT_EQ(summary(r), c.text);
    } else {
      ASSERT_EQ(h, Head::kRefused);
      EXPECT_EQ(r.reader.Refused().status, c.status);
      EXPECT_EQ(r.reader.Refused().body, c.text);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(RequestReader, HeadsReadTheSameHoweverTheBytesAreCut) {
  const HeadCase cases[] = {
      {"origin form",
       "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       0,
       "GET /a b?x=1 1.1 keep-alive"},
      {"absolute form",
       "GET http://x.test/p?q HTTP/1.1\r\nHost: x.test\r\n\r\n",
       0,
       "GET /p?q 1.1 keep-alive"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 0, "OPTIONS *? 1.1 keep-alive"},
      {"1.0", "GET / HTTP/1.0\r\n\r\n", 0, "GET /? 1.0 close"},
      {"1.0 kept open",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       0,
       "GET /? 1.0 keep-alive"},
      {"1.1 closing",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       0,
       "GET /? 1.1 close"},
      {"1.0 chunked closes",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
       0,
       "POST /? 1.0 close"},
      // A later 1.x is read as 1.1, however the line arrives.
      {"1.2", "GET /v HTTP/1.2\r\nHost: h\r\n\r\n", 0, "GET /v? 1.1 keep-alive"},
      {"1.9", "GET /v HTTP/1.9\r\nHost: h\r\n\r\n", 0, "GET /v? 1.1 keep-alive"},
      {"empty lines first",
       "\r\n\n\r\nGET /e HTTP/1.1\r\nHost: h\r\n\r\n",
       0,
       "GET /e? 1.1 keep-alive"},
      {"2.0",
       "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
       505,
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"0.9",
       "GET / HTTP/0.9\r\nHost: h\r\n\r\n",
       505,
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"12.0",
       "GET / HTTP/12.0\r\nHost: h\r\n\r\n",
       505,
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"1.10", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"1.x", "GET / HTTP/1.x\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"1.2 bare LF", "GET / HTTP/1.2\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"1.2 extra blank", "GET / HTTP/1.2 \r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"garbage", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"missing host",
       "GET / HTTP/1.1\r\n\r\n",
       400,
       "400 Bad Request: missing required Host header"},
      {"two hosts",
       "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       400,
       "400 Bad Request: too many Host headers"},
      {"malformed host",
       "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       400,
       "400 Bad Request: malformed Host header"},
      {"two framings",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
       400,
       "400 Bad Request: both Transfer-Encoding and Content-Length"},
      {"gzip coding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       501,
       "Unsupported transfer encoding"},
      {"expectation",
       "GET / HTTP/1.1\r\nHost: a\r\nExpect: the-unexpected\r\n\r\n",
       417,
       "417 Expectation Failed"},
      {"target form",
       "GET hello HTTP/1.1\r\nHost: a\r\n\r\n",
       400,
       "400 Bad Request: malformed request target"},
      {"bad escape",
       "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n",
       400,
       "400 Bad Request: malformed request target"},
  };
  for (const auto& c : cases) expectRead(c);
}

// The fields of a head that was read, one "name=value|" each, in order.
std::string fieldsOf(const http::Request& req) {
  std::string out;
  for (const auto& f : req.header.Fields()) {
    out.append(f.name).append("=").append(f.value).append("|");
  }
  return out;
}

// Reads bytes cut at every step-th place from the end: each reading gives head (the summary, or
// the refusal's status and text) and, when taken, fields and no body.
void expectReadAtEveryCut(const std::string& name, const std::string& bytes,
                          const std::string& head, const std::string& fields, std::size_t step) {
  for (std::size_t back = 0; back <= bytes.size(); back += step) {
    const std::size_t cut = bytes.size() - back;
    SCOPED_TRACE(name + ", cut at " + std::to_string(cut));
    Reading r;
    Head h = r.headOf(bytes, cut);
    ASSERT_NE(h, Head::kIncomplete);
    if (h == Head::kRefused) {
      EXPECT_EQ(
          std::to_string(r.reader.Refused().status) + " " + std::string(r.reader.Refused().body),
          head);
    } else {
      EXPECT_EQ(summary(r), head);
      EXPECT_EQ(fieldsOf(r.req), fields);
      EXPECT_TRUE(r.reader.BodyDone());
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// Heads the one-pass reading takes when they arrive whole, and heads it leaves to Beast's
// parser, around the edges where the two could part: white space and bytes it does not take,
// the Connection list, folded lines, the framing fields. Fed whole or cut anywhere (the parser's
// way, mostly), each reads the same.
TEST(RequestReader, TheCommonAndTheFullReadingAgree) {
  const std::string many = [] {
    std::string h = "GET /many HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 70; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h + "\r\n";
  }();
  const std::string manyFields = [] {
    std::string f = "Host=a|";
    for (int i = 0; i < 70; ++i) f += "X-" + std::to_string(i) + "=v|";
    return f;
  }();
  const std::string long16k =
      "GET /long HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(17000, 'p') + "\r\n\r\n";
  const struct {
    std::string name;
    std::string bytes;
    std::string head;    // the summary of the head read, or the refusal's status and text
    std::string fields;  // of a head read
  } cases[] = {
      {"white space around values",
       "GET / HTTP/1.1\r\nHost:a\r\nX-A: \t one  two \t\r\nX-E:   \r\nX-F:\r\n\r\n",
       "GET /? 1.1 keep-alive",
       "Host=a|X-A=one  two|X-E=|X-F=|"},
      {"bytes beyond ASCII",
       "GET /\x80\xff HTTP/1.1\r\nHost: a\r\nX-H: \x80v\xfe\r\n\r\n",
       "GET /\x80\xff? 1.1 keep-alive",
       "Host=a|X-H=\x80v\xfe|"},
      {"names as sent, duplicates kept",
       "GET / HTTP/1.1\r\nhOST: a\r\nX-D: 1\r\nx-d: 2\r\n\r\n",
       "GET /? 1.1 keep-alive",
       "hOST=a|X-D=1|x-d=2|"},
      {"close in any case",
       "GET / HTTP/1.1\r\nHost: a\r\nconnection: CLOSE\r\n\r\n",
       "GET /? 1.1 close",
       "Host=a|connection=CLOSE|"},
      {"1.0 kept open, closed by a later field",
       "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\nConnection: close\r\n\r\n",
       "GET /? 1.0 keep-alive",
       "Connection=Keep-Alive|Connection=close|"},
      {"a Connection list",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade, ,close\r\n\r\n",
       "GET /? 1.1 close",
       "Host=a|Connection=upgrade, ,close|"},
      {"Proxy-Connection",
       "GET / HTTP/1.1\r\nHost: a\r\nProxy-Connection: close\r\n\r\n",
       "GET /? 1.1 close",
       "Host=a|Proxy-Connection=close|"},
      {"a broken Connection list",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: a b\r\n\r\n",
       "400 400 Bad Request",
       ""},
      {"a folded line",
       "GET / HTTP/1.1\r\nHost: a\r\nX-F: one\r\n\t two\r\nX-G:\r\n three\r\n\r\n",
       "GET /? 1.1 keep-alive",
       "Host=a|X-F=one two|X-G=three|"},
      {"a length",
       "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
       "GET /? 1.1 keep-alive",
       "Host=a|Content-Length=0|"},
      {"more fields than it takes", many, "GET /many? 1.1 keep-alive", manyFields},
      {"a head longer than it takes",
       long16k,
       "GET /long? 1.1 keep-alive",
       "Host=a|X-Pad=" + std::string(17000, 'p') + "|"},
      {"a bare LF", "GET / HTTP/1.1\r\nHost: a\nX: v\r\n\r\n", "400 400 Bad Request", ""},
      {"a bare CR", "GET / HTTP/1.1\r\nHost: a\r\nX: v\rw\r\n\r\n", "400 400 Bad Request", ""},
      {"a DEL in a value",
       "GET / HTTP/1.1\r\nHost: a\r\nX: v\x7f\r\n\r\n",
       "400 400 Bad Request",
       ""},
      {"a blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", "400 400 Bad Request", ""},
      {"a tab in the target", "GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", "400 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    // The long head is cut at fewer places: each reading of it starts over.
    expectReadAtEveryCut(c.name, c.bytes, c.head, c.fields, c.bytes.size() > 4096 ? 97 : 1);
    if (HasFailure()) return;
  }
}

// A byte that decides, put at every place of a method, a target, a name and a value of some
// forty bytes (the one-pass reading looks at sixteen bytes at a time): each head reads as Beast's
// parser reads it, whole or cut anywhere.
TEST(RequestReader, ADecidingByteAtEveryPlace) {
  const std::string pad(40, 'a');
  const std::string refused = "400 400 Bad Request";
  struct Placed {
    std::string bytes;
    std::string head;  // the summary of the head read, or the refusal's status and text
    std::string fields;
  };
  std::vector<Placed> cases;
  for (std::size_t at = 0; at < pad.size(); ++at) {
    auto with = [&](char c) {
      std::string s = pad;
      s[at] = c;
      return s;
    };
    const std::string line = "GET / HTTP/1.1\r\nHost: a\r\n";
    cases.push_back({with('!') + " / HTTP/1.1\r\nHost: a\r\n\r\n",
                     with('!') + " /? 1.1 keep-alive",
                     "Host=a|"});
    cases.push_back({with('/') + " / HTTP/1.1\r\nHost: a\r\n\r\n", refused, ""});
    cases.push_back({"GET /" + with('_') + " HTTP/1.1\r\nHost: a\r\n\r\n",
                     "GET /" + with('_') + "? 1.1 keep-alive",
                     "Host=a|"});
    cases.push_back({"GET /" + with('\x7f') + " HTTP/1.1\r\nHost: a\r\n\r\n", refused, ""});
    cases.push_back({line + "X" + with('_') + ": v\r\n\r\n",
                     "GET /? 1.1 keep-alive",
                     "Host=a|X" + with('_') + "=v|"});
    cases.push_back({line + "X" + with('"') + ": v\r\n\r\n", refused, ""});
    cases.push_back({line + "X: v" + with('\t') + "v\r\n\r\n",
                     "GET /? 1.1 keep-alive",
                     "Host=a|X=v" + with('\t') + "v|"});
    cases.push_back({line + "X: v" + with('\x01') + "v\r\n\r\n", refused, ""});
  }
  for (const auto& c : cases) {
    expectReadAtEveryCut(c.bytes, c.bytes, c.head, c.fields, 1);
    if (HasFailure()) return;
  }
}

// A header block of size bytes, with its end or without.
std::string blockOf(std::size_t size, bool whole = true) {
  const std::string start = "GET /limit HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  std::string block = start + std::string(size - start.size() - end.size(), 'p') + end;
  if (!whole) block.pop_back();
  return block;
}

// The limit holds for the block as a whole, empty lines before it included, and is met as soon
// as what is in hand can no longer end within it.
TEST(RequestReader, TheHeaderBlockLimitIsOneMebibytePlus4096) {
  EXPECT_EQ(kHeaderLimit, 1048576u + 4096u);
  const struct {
    std::string name;
    std::string bytes;
    Head want;
  } cases[] = {
      {"at the limit", blockOf(kHeaderLimit), Head::kReady},
      {"one byte over", blockOf(kHeaderLimit + 1), Head::kRefused},
      {"empty lines over", "\r\n" + blockOf(kHeaderLimit - 1), Head::kRefused},
      {"open, may still end within", blockOf(kHeaderLimit, false), Head::kIncomplete},
      {"open, can no longer end within", blockOf(kHeaderLimit + 1, false), Head::kRefused},
      {"only empty lines", std::string(kHeaderLimit, '\n'), Head::kRefused},
      {"only empty lines within", std::string(kHeaderLimit - 1, '\n'), Head::kIncomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reading r;
    r.reader.Start();
    feed(r.reader, c.bytes);
    Head h = r.reader.ReadHead();
    EXPECT_EQ(h, c.want);
    if (h == Head::kRefused) {
      EXPECT_EQ(r.reader.Refused().status, 431);
      EXPECT_EQ(r.reader.Refused().body, "431 Request Header Fields Too Large");
    }
  }
}

TEST(RequestReader, BodiesReadTheSameHoweverTheBytesAreCut) {
  const std::string chunkedHead =
      "POST /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string name;
    std::string head;
    std::string body;
    std::string want;
    long long length;
  } cases[] = {
      {"length",
       "POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n",
       "0123456789",
       "0123456789",
       10},
      {"chunks", chunkedHead, "3\r\nabc\r\n2;x=\"y z\"\r\nde\r\n0\r\n\r\n", "abcde", -1},
      {"trailers", chunkedHead, "1\r\nz\r\n0\r\nX-T: 1\r\n\r\n", "z", -1},
      {"LF in an extension", chunkedHead, "3;a=\"x\ny\"\r\nabc\r\n0\r\n\r\n", "<malformed>", -1},
      {"DEL in an extension", chunkedHead, "3;a=x\x7fy\r\nabc\r\n0\r\n\r\n", "<malformed>", -1},
      {"bad size", chunkedHead, "zz\r\nabc\r\n0\r\n\r\n", "<malformed>", -1},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {1u, 2u, 64u}) {
      for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
        SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece) + ", cut at " +
                     std::to_string(cut));
        Reading r;
        ASSERT_EQ(r.headOf(c.head, c.head.size()), Head::kReady);
        EXPECT_EQ(r.req.contentLength, c.length);
        EXPECT_FALSE(r.reader.BodyDone());
        EXPECT_EQ(r.bodyOf(c.body, cut, piece), c.want);
        // A broken body is never done: the connection cannot go on after it.
        EXPECT_EQ(r.reader.BodyDone(), c.want != "<malformed>");
        if (c.want != "<malformed>") {
          EXPECT_EQ(r.req.header.Get("X-T"), "");  // trailer fields never join the header
        }
        if (HasFailure()) return;
      }
    }
  }
}

// Requests that arrived together are read one after another from the same input, each with
// only its own fields.
TEST(RequestReader, PipelinedRequestsAreReadInTurn) {
  Reading r;
  r.reader.Start();
  feed(r.reader,
       "POST /one HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nX-One: 1\r\n\r\nabc"
       "GET /two?q HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n"
       "GET /thr");
  ASSERT_EQ(r.reader.ReadHead(), Head::kReady);
  EXPECT_EQ(r.req.path, "/one");
  EXPECT_EQ(r.bodyOf("", 0, 16), "abc");

  r.reader.Start();
  ASSERT_EQ(r.reader.ReadHead(), Head::kReady);
  EXPECT_EQ(summary(r), "GET /two?q 1.1 keep-alive");
  EXPECT_EQ(r.req.header.Get("X-One"), "");
  EXPECT_TRUE(r.reader.BodyDone());
  EXPECT_FALSE(r.reader.ExpectsContinue()) << "a request without a body waits for no word";

  r.reader.Start();
  EXPECT_EQ(r.reader.ReadHead(), Head::kIncomplete);
  EXPECT_TRUE(r.reader.Begun());
  feed(r.reader, "ee HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_EQ(r.reader.ReadHead(), Head::kReady);
  EXPECT_EQ(r.req.path, "/three");
  EXPECT_TRUE(r.reader.ExpectsContinue());
}

}  // namespace
