// Compression as a client of the running service sees it: which answers come compressed, with
// which headers, and that the body the server frames is one complete stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/inflate.h"
#include "tests/support/service.h"

namespace {

using namespace std::chrono_literals;

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;

  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) out.push_back(v);
    }
    return out;
  }
};

// A connection to 127.0.0.1:port whose reads end after timeout without data.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one response; a HEAD answer has no body whatever its framing headers say.
  Response Read(bool head) {
    Response r;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    std::string block = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t lineEnd = block.find("\r\n");
    std::string statusLine = block.substr(0, lineEnd);
    if (statusLine.size() < 12) return r;
    r.status = std::atoi(statusLine.c_str() + 9);
    for (std::size_t at = lineEnd; at != std::string::npos && at < block.size();) {
      std::size_t next = block.find("\r\n", at + 2);
      std::string line = block.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      at = next;
    }
    if (head) {
      r.complete = true;
      return r;
    }
    auto te = r.Values("Transfer-Encoding");
    auto cl = r.Values("Content-Length");
    if (!te.empty() && te.front() == "chunked") {
      r.complete = readChunked(r.body);
    } else if (!cl.empty()) {
      std::size_t n = std::stoul(cl.front());
      while (buffer_.size() < n) {
        if (!fill()) return r;
      }
      r.body = buffer_.substr(0, n);
      buffer_.erase(0, n);
      r.complete = true;
    } else {
      while (fill()) {
      }
      r.body = std::move(buffer_);
      r.complete = true;
    }
    return r;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool readChunked(std::string& body) {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
      while (buffer_.size() < eol + 2 + size + 2) {
        if (!fill()) return false;
      }
      body.append(buffer_, eol + 2, size);
      buffer_.erase(0, eol + 2 + size + 2);
      if (size == 0) return true;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

class CompressE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testsupport::Service>();
    port_ = server_->Port();
    ready_ = server_->WaitReady();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_TRUE(ready_) << "the service did not accept connections:\n" << server_->Stderr(); }

  static Response exchange(const std::string& request, bool head = false) {
    Connection c(port_);
    EXPECT_TRUE(c.Connected());
    EXPECT_TRUE(c.Send(request));
    return c.Read(head);
  }

  static inline int port_ = 0;
  static inline bool ready_ = false;
  static inline std::unique_ptr<testsupport::Service> server_;
};

struct Case {
  const char* name;
  std::string request;
  int status;
  const char* encoding;  // "" for an answer that is not compressed
  std::string body;      // after decompression
  bool head = false;
};

TEST_F(CompressE2ETest, AnswersAreCompressedExactlyWhenOfferedAndListed) {
  const std::string host = "Host: 127.0.0.1\r\n";
  const Case cases[] = {
      {"404 for gzip, deflate", "GET /nope HTTP/1.1\r\n" + host + "Accept-Encoding: gzip, deflate\r\n\r\n", 404, "gzip",
       "404 page not found\n"},
      {"404 for deflate", "GET /nope HTTP/1.1\r\n" + host + "Accept-Encoding: deflate\r\n\r\n", 404, "deflate",
       "404 page not found\n"},
      {"404 for GZIP", "GET / HTTP/1.1\r\n" + host + "Accept-Encoding: GZIP\r\n\r\n", 404, "gzip", "404 page not found\n"},
      {"404 for HTTP/1.0", "GET /nope HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n", 404, "gzip", "404 page not found\n"},
      {"404 head for gzip", "HEAD /nope HTTP/1.1\r\n" + host + "Accept-Encoding: gzip\r\n\r\n", 404, "gzip", "", true},
      {"404 for br", "GET /nope HTTP/1.1\r\n" + host + "Accept-Encoding: br\r\n\r\n", 404, "", "404 page not found\n"},
      {"404 without offer", "GET /nope HTTP/1.1\r\n" + host + "\r\n", 404, "", "404 page not found\n"},
      {"404 br line then gzip line",
       "GET /nope HTTP/1.1\r\n" + host + "Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n\r\n", 404, "",
       "404 page not found\n"},
      {"probe", "GET /ping HTTP/1.1\r\n" + host + "Accept-Encoding: gzip, deflate\r\n\r\n", 200, "", "."},
      {"405", "PROPFIND /nope HTTP/1.1\r\n" + host + "Accept-Encoding: gzip, deflate\r\n\r\n", 405, "", ""},
      {"415",
       "POST /nope HTTP/1.1\r\n" + host +
           "Accept-Encoding: gzip\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
       415, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = exchange(c.request, c.head);
    ASSERT_TRUE(r.complete) << "no complete answer";
    EXPECT_EQ(r.status, c.status);
    std::string encoding = c.encoding;
    if (encoding.empty()) {
      EXPECT_TRUE(r.Values("Content-Encoding").empty());
      EXPECT_TRUE(r.Values("Vary").empty());
      EXPECT_EQ(r.body, c.body);
      continue;
    }
    EXPECT_EQ(r.Values("Content-Encoding"), std::vector<std::string>{encoding});
    EXPECT_EQ(r.Values("Vary"), std::vector<std::string>{"Accept-Encoding"});
    if (c.head) {
      EXPECT_EQ(r.body, "");
      continue;
    }
    auto plain = testsupport::Inflate(r.body, encoding == "gzip" ? testsupport::kGzipWindow : testsupport::kRawDeflateWindow);
    ASSERT_TRUE(plain.has_value()) << "the body is not one complete " << encoding << " stream";
    EXPECT_EQ(*plain, c.body);
    if (auto cl = r.Values("Content-Length"); !cl.empty()) {
      EXPECT_EQ(cl.front(), std::to_string(r.body.size())) << "the length frames the compressed bytes";
    }
  }
}

// Several compressed answers on one kept-alive connection: each is framed apart and whole, so
// the pooled encoder starts every response on a fresh stream.
TEST_F(CompressE2ETest, KeptAliveConnectionGetsAFreshStreamPerAnswer) {
  Connection c(port_);
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const char* offer = i % 2 == 0 ? "gzip" : "deflate";
    ASSERT_TRUE(c.Send("GET /nope/" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: " +
                       offer + "\r\n\r\n"));
    Response r = c.Read(false);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Values("Content-Encoding"), std::vector<std::string>{offer});
    EXPECT_EQ(testsupport::Inflate(r.body, i % 2 == 0 ? testsupport::kGzipWindow : testsupport::kRawDeflateWindow), std::optional<std::string>("404 page not found\n"));
  }
}

}  // namespace
