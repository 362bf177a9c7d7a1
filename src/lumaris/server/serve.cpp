#include <lumaris/server/serve.h>

#include <string>
#include <utility>
#include <vector>

#include <lumaris/config/config.h>
#include <lumaris/http/observe.h>
#include <lumaris/http/server.h>
#include <lumaris/http/stages.h>
#include <lumaris/prof/contention.h>
#include <lumaris/prof/memory.h>
#include <lumaris/server/compress.h>
#include <lumaris/server/header.h>
#include <lumaris/server/logger.h>
#include <lumaris/server/profiler.h>
#include <lumaris/server/readiness.h>
#include <lumaris/server/wait-group.h>

namespace server {

namespace {

// Filled before the command runs, read once by initRouting; kept until the process ends.
std::vector<Extension>& extensions() {
  static auto* all = new std::vector<Extension>;
  return *all;
}

}  // namespace

void Extend(Extension extension) { extensions().push_back(std::move(extension)); }

http::Router initRouting() {
  http::Router router;
  router.Use("waitGroupMiddleware", waitGroupMiddleware());
  router.Use("RequestIDMiddleware", RequestIDMiddleware);
  router.Use("RealIP", http::RealIP());
  router.Use("Heartbeat", http::Heartbeat("/ping"));
  router.Use("compressMiddleware", compressMiddleware(5));
  router.Use("AllowContentType", http::AllowContentType({"application/json", "text/html"}));
  router.Use("loggerMiddleware", loggerMiddleware);
  for (const Extension& extension : extensions()) {
    for (const Extension::Stage& stage : extension.stages) router.Use(stage.name, stage.middleware);
  }
  for (const Extension& extension : extensions()) {
    if (extension.routes) extension.routes(router);
  }
  // Last, so that no route of an extension takes the sub-tree's own patterns.
  router.Mount("/profiler", profilerHandler());
  return router;
}

namespace {

// Connections still in flight when the listener fails keep using the router and the server
// until the process ends, so both live for the rest of the process.
const http::Router* router = nullptr;
http::Server* httpServer = nullptr;

// The threadcreate profile keeps the stack that started each server thread.
void recordThreadCreation() { prof::RecordThreadCreation(0); }

}  // namespace

void Serve() {
  initLogger();
  router = new http::Router(initRouting());
  const config::Configuration& configuration = config::GetConfiguration();
  const std::string address = ":" + configuration.Server.Port;
  logInfo("server listen on address %s", {address});
  http::SetThreadCreationObserver(recordThreadCreation);
  http::SetWorkerQuietObserver(prof::ReleaseThreadCache);
  httpServer = new http::Server(address, router->AsHandler());
  const std::string failure = httpServer->ListenAndServe(notifyReady);
  logError("server error %s", {failure});
  logInfo("server quit");
}

}  // namespace server
