// The service run: logger, router, configuration, listener.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <lumaris/http/router.h>

namespace server {

// What a service built on this one adds to it: stages and routes of its own
// (docs/extending.md).
struct Extension {
  struct Stage {
    std::string name;  // how the tasks profile and the trace show it
    http::Middleware middleware;
  };
  // Appended after the seven stages, in this order: inside the request log, just before routing.
  std::vector<Stage> stages;
  // Registers the service's routes; called once, before the diagnostics sub-tree is mounted.
  std::function<void(http::Router&)> routes;
};

// Adds extension to the service that Serve runs. Called on the main thread before the command
// runs (command::Do); extensions keep the order of their calls, the stages of all before the
// routes of any. The daemon itself runs with none.
void Extend(Extension extension);

// Sets up the logger, builds the router, reads the configuration, then listens and serves until
// the listener fails; logs the failure and "server quit", and returns.
void Serve();
// The service router: the seven stages in their order, the extensions' stages and routes, and
// the mount at "/profiler".
http::Router initRouting();

}  // namespace server
