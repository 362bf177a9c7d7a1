// A router: ordered stages around a route table of static patterns with an optional trailing
// catch-all ("/pprof/*"), per-method handlers, and mounted sub-routers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <lumaris/http/handler.h>

namespace http {

// The nine methods a router accepts.
inline constexpr std::string_view kMethods[] = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Appends a stage; the first appended is the outermost. Throws std::logic_error once a
  // route exists (the chain is composed when the first route is registered).
  void Use(Middleware stage);
  void Use(Stage stage);
  // The same, naming the stage for task snapshots and traces (lib/task).
  void Use(std::string_view name, Middleware stage);
  void Use(std::string_view name, Stage stage);
  // The stages' names, outermost first ("" for an unnamed one): the chain a request passes
  // before its route, for a service to show or check where the stages it added stand.
  std::vector<std::string_view> StageNames() const;
  // Registers handler for pattern and one method, or for all nine.
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void HandleAll(std::string_view pattern, Handler handler);
  // Mounts a sub-tree at prefix: prefix, prefix + "/" and prefix + "/*", for all nine methods.
  // The sub-tree receives the request with routePath set to the remaining path.
  void Mount(std::string_view prefix, Handler subtree);

  // Serves one request through the composed chain: one frame for the run, which marks every
  // stage still entered as left when the chain has returned.
  asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;
  // The router as a handler, a Chain (shares this router's state; the router must outlive it).
  Handler AsHandler() const;

  class Chain;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The composed chain, as AsHandler hands it out. Called as a handler, it serves as Serve does.
// A caller that awaits the run itself (the server, which finds it in the Handler it was given)
// may instead Start the run without a frame of the run's and Finish it once the run has ended,
// however it ended: Finish marks as left every stage the run entered and no later stage did.
class Router::Chain {
 public:
  asio::awaitable<void> operator()(ResponseWriter& w, Request& r) const;
  // marks are the caller's from Start to Finish.
  asio::awaitable<void> Start(ResponseWriter& w, Request& r, RunMarks& marks) const;
  void Finish(Request& r, RunMarks& marks) const;

 private:
  friend class Router;
  explicit Chain(const State* state) : state_(state) {}
  const State* state_;
};

// The router's own answers.
asio::awaitable<void> NotFound(ResponseWriter& w, Request& r);
asio::awaitable<void> MethodNotAllowed(ResponseWriter& w, Request& r);

}  // namespace http
