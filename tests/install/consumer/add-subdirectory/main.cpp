// A program that builds Lumaris's libraries within its own build: a router of its own, with a
// stage and a route, answers requests in process, and the structured logger writes a JSON
// record of each answer to standard output.
#include <initializer_list>
#include <string_view>

#include <lumaris/http/router.h>
#include <lumaris/logging/logger.h>

#include "../exchange.h"

namespace {

// Names the program in every answer; hands back next's own awaitable, which lives in the
// caller's frame.
http::Handler servedBy(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Served-By", "consumer");
    return next(w, r);
  };
}

boost::asio::awaitable<void> hello(http::ResponseWriter& w, http::Request&) {
  co_await w.Write("hello from a consumer");
}

struct Case {
  std::string_view method;
  std::string_view path;
  int status;
};

}  // namespace

int main() {
  http::Router router;
  router.Use("servedBy", servedBy);
  router.Handle("GET", "/hello", hello);

  logging::Options options;
  options.fd = 1;
  logging::Logger logger(logging::Mode::kProduction, options);
  bool expected = true;
  for (const Case& c :
       {Case{"GET", "/hello", 200}, Case{"GET", "/elsewhere", 404}, Case{"PUT", "/hello", 405}}) {
    const consumer::Response r = consumer::Exchange(router, c.method, c.path);
    logger.Info("request served",
                {logging::Text("method", c.method),
                 logging::Text("path", c.path),
                 logging::Int("status", r.status),
                 logging::Text("servedBy", r.header.Get("Served-By")),
                 logging::Text("body", r.body)});
    expected = expected && r.status == c.status;
  }
  return expected ? 0 : 1;
}
