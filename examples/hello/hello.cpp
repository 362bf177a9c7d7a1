#include "hello.h"

#include <memory>
#include <string>

#include <lumaris/server/request-id.h>
#include <lumaris/server/wait-group.h>

#include "server-timing.h"
#include "visit-log.h"

namespace hello {
namespace {

namespace asio = boost::asio;

// The visit's line: the request's identifier and the client's address.
std::string visitLine(const http::Request& r) {
  std::string line(server::RequestUUID::kTextSize, '\0');
  r.context.Get<server::RequestUUID>(server::kRequestIDKey)->FormatTo(line.data());
  return line + '\t' + r.remoteAddr + '\n';
}

// GET /hello. The visit is written on the visit log's own thread; the request's wait group holds
// the response open until it is, so a client that has its answer finds its visit in the log.
asio::awaitable<void> greet(VisitLog& visits, http::ResponseWriter& w, http::Request& r) {
  auto group = *r.context.Get<std::shared_ptr<server::WaitGroup>>(server::kWaitGroupKey);
  group->Add();
  visits.Append(visitLine(r), [group] { group->Done(); });
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  co_await w.Write("hello, world\n");
}

}  // namespace

server::Extension Service() {
  auto visits = std::make_shared<VisitLog>("visits.log");
  return {
      .stages = {{"serverTimingMiddleware", serverTimingMiddleware}},
      .routes =
          [visits](http::Router& router) {
            router.Handle("GET", "/hello", [visits](http::ResponseWriter& w, http::Request& r) {
              return greet(*visits, w, r);
            });
          },
  };
}

}  // namespace hello
