// Compression as a client of the running service sees it: which answers come compressed, with
// which headers, and that the body the server frames is one complete stream.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http-client.h"
#include "tests/support/inflate.h"
#include "tests/support/service.h"

namespace {

using testsupport::HttpClient;
using testsupport::HttpResponse;

class CompressE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testsupport::Service>();
    port_ = server_->Port();
    ready_ = server_->WaitReady();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(ready_) << "the service did not accept connections:\n" << server_->Stderr();
  }

  // One request on a connection of its own; empty when no whole answer came (the failure says why).
  static std::optional<HttpResponse> exchange(const std::string& request, bool head = false) {
    HttpClient c(port_);
    std::optional<HttpResponse> r = c.RoundTrip(request, head);
    EXPECT_TRUE(r.has_value()) << c.Error();
    return r;
  }

  static inline int port_ = 0;
  static inline bool ready_ = false;
  static inline std::unique_ptr<testsupport::Service> server_;
};

struct Case {
  const char* name;
  std::string request;
  int status;
  // An empty string also requires that Vary is absent.
  const char* encoding;  // "" for an answer that is not compressed
  std::string body;      // after decompression
  bool head = false;
};

TEST_F(CompressE2ETest, AnswersAreCompressedExactlyWhenOfferedAndListed) {
  const std::string host = "Host: 127.0.0.1\r\n";
  const Case cases[] = {
      {"404 for gzip, deflate",
       "GET /nope HTTP/1.1\r\n" + host + "Accept-Encoding: gzip, deflate\r\n\r\n",
       404,
       "gzip",
       "404 page not found\n"},
      {"404 for deflate",
       "GET /nope HTTP/1.1\r\n" + host + "Accept-Encoding: deflate\r\n\r\n",
       404,
       "deflate",
       "404 page not found\n"},
      {"404 for GZIP",
       "GET / HTTP/1.1\r\n" + host + "Accept-Encoding: GZIP\r\n\r\n",
       404,
       "gzip",
       "404 page not found\n"},
      {"404 for HTTP/1.0",
       "GET /nope HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n",
       404,
       "gzip",
       "404 page not found\n"},
      {"404 head for gzip",
       "HEAD /nope HTTP/1.1\r\n" + host + "Accept-Encoding: gzip\r\n\r\n",
       404,
       "gzip",
       "",
       true},
      {"404 for br",
       "GET /nope HTTP/1.1\r\n" + host + "Accept-Encoding: br\r\n\r\n",
       404,
       "",
       "404 page not found\n"},
      {"404 without offer",
       "GET /nope HTTP/1.1\r\n" + host + "\r\n",
       404,
       "",
       "404 page not found\n"},
      {"404 br line then gzip line",
       "GET /nope HTTP/1.1\r\n" + host + "Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n\r\n",
       404,
       "",
       "404 page not found\n"},
      {"probe",
       "GET /ping HTTP/1.1\r\n" + host + "Accept-Encoding: gzip, deflate\r\n\r\n",
       200,
       "",
       "."},
      {"405",
       "PROPFIND /nope HTTP/1.1\r\n" + host + "Accept-Encoding: gzip, deflate\r\n\r\n",
       405,
       "",
       ""},
      {"415",
       "POST /nope HTTP/1.1\r\n" + host +
           "Accept-Encoding: gzip\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
       415,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<HttpResponse> answer = exchange(c.request, c.head);
    ASSERT_TRUE(answer.has_value()) << "no complete answer";
    const HttpResponse& r = *answer;
    EXPECT_EQ(r.status, c.status);
    std::string encoding = c.encoding;
    if (encoding.empty()) {
      EXPECT_TRUE(r.HeaderValues("Content-Encoding").empty());
      EXPECT_TRUE(r.HeaderValues("Vary").empty());
      EXPECT_EQ(r.body, c.body);
      continue;
    }
    EXPECT_EQ(r.HeaderValues("Content-Encoding"), std::vector<std::string>{encoding});
    EXPECT_EQ(r.HeaderValues("Vary"), std::vector<std::string>{"Accept-Encoding"});
    if (c.head) {
      EXPECT_EQ(r.body, "");
      continue;
    }
    auto plain = testsupport::Inflate(
        r.body, encoding == "gzip" ? testsupport::kGzipWindow : testsupport::kRawDeflateWindow);
    ASSERT_TRUE(plain.has_value()) << "the body is not one complete " << encoding << " stream";
    EXPECT_EQ(*plain, c.body);
    if (auto cl = r.HeaderValues("Content-Length"); !cl.empty()) {
      EXPECT_EQ(cl.front(), std::to_string(r.body.size()))
          << "the length frames the compressed bytes";
    }
  }
}

// Several compressed answers on one kept-alive connection: each is framed apart and whole, so
// the pooled encoder starts every response on a fresh stream.
TEST_F(CompressE2ETest, KeptAliveConnectionGetsAFreshStreamPerAnswer) {
  HttpClient c(port_);
  ASSERT_TRUE(c.Connected()) << c.Error();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const char* offer = i % 2 == 0 ? "gzip" : "deflate";
    ASSERT_TRUE(c.Send("GET /nope/" + std::to_string(i) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: " + offer + "\r\n\r\n"));
    const std::optional<HttpResponse> r = c.Read();
    ASSERT_TRUE(r.has_value()) << c.Error();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->HeaderValues("Content-Encoding"), std::vector<std::string>{offer});
    EXPECT_EQ(testsupport::Inflate(
                  r->body, i % 2 == 0 ? testsupport::kGzipWindow : testsupport::kRawDeflateWindow),
              std::optional<std::string>("404 page not found\n"));
  }
}

}  // namespace
