// The bytes of the answers the service's chain gives by itself, heads and bodies, as a raw client
// reads them: the router's 404 and 405, the probe's, the allow list's refusal and the
// diagnostics' answers with their no-cache fields, in HTTP/1.1 and HTTP/1.0, kept open and
// closing. The identifier and the date are the only parts that change from one to the next.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "tests/support/http-client.h"
#include "tests/support/service.h"

namespace {

using namespace std::chrono_literals;

TEST(AnswerHeadsE2E, TheChainsOwnAnswersByteForByte) {
  testsupport::Service service;
  testsupport::HttpClient c(service.Port());
  ASSERT_TRUE(c.Connected()) << c.Error();
  // All on one connection, sent at once; the last one ends it.
  ASSERT_TRUE(c.Send(
      "GET /nosuch HTTP/1.1\r\nHost: a\r\n\r\n"
      "PROPFIND / HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: a\r\nX-Quendo-Request-Id: mine\r\n\r\n"
      "HEAD /ping HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /x HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nab"
      "GET /profiler/nosuch HTTP/1.1\r\nHost: a\r\n\r\n"
      "HEAD /profiler HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /nosuch HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"
      "GET /nosuch HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string got = c.ReadAll(20s);
  ASSERT_TRUE(c.WaitClosed(0ms));

  const std::regex id(
      "X-Quendo-Request-Id: [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
      "[0-9a-f]{12}\r\n");
  const std::regex date(
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\r\n");
  got = std::regex_replace(got, id, "<id>");
  got = std::regex_replace(got, date, "<date>");

  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\n<id>Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n<date>Content-Length: 19\r\n";
  const std::string probe =
      "HTTP/1.1 200 OK\r\n<id>Content-Type: text/plain\r\n<date>"
      "Content-Length: 1\r\n\r\n";
  const std::string noCache =
      "Expires: Thu, 01 Jan 1970 00:00:00 UTC\r\n"
      "Cache-Control: no-cache, no-store, no-transform, must-revalidate, private, max-age=0\r\n"
      "Pragma: no-cache\r\nX-Accel-Expires: 0\r\n";
  EXPECT_EQ(
      got,
      notFound + "\r\n404 page not found\n" +
          "HTTP/1.1 405 Method Not Allowed\r\n<id><date>Content-Length: 0\r\n\r\n" + probe + "." +
          probe + "HTTP/1.1 415 Unsupported Media Type\r\n<id><date>Content-Length: 0\r\n\r\n" +
          "HTTP/1.1 404 Not Found\r\n<id>" + noCache +
          "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
          "<date>Content-Length: 19\r\n\r\n404 page not found\n" +
          "HTTP/1.1 405 Method Not Allowed\r\n<id>" + noCache + "<date>Content-Length: 0\r\n\r\n" +
          notFound + "Connection: keep-alive\r\n\r\n404 page not found\n" + notFound +
          "Connection: close\r\n\r\n404 page not found\n");
}

}  // namespace
