// A program on the installed package: the daemon's own router (lumaris::service) answers the
// liveness probe in process, and the structured logger (lumaris::logging) writes a JSON record
// of the answer to standard output.
#include <lumaris/http/router.h>
#include <lumaris/logging/logger.h>
#include <lumaris/server/request-id.h>
#include <lumaris/server/serve.h>

#include "../exchange.h"

int main() {
  const http::Router router = server::initRouting();
  const consumer::Response ping = consumer::Exchange(router, "GET", "/ping");

  logging::Options options;
  options.fd = 1;
  logging::Logger logger(logging::Mode::kProduction, options);
  logger.Info("probe answered",
              {logging::Int("status", ping.status),
               logging::Text("body", ping.body),
               logging::Text("requestId", ping.header.Get(server::kRequestIDKey))});
  return ping.status == 200 && ping.body == "." ? 0 : 1;
}
