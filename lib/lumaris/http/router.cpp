#include <lumaris/http/router.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <lumaris/http/url.h>
#include <lumaris/task/stage.h>

namespace http {

namespace {

constexpr std::size_t kMethodCount = std::size(kMethods);

int methodIndex(std::string_view method) {
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    if (kMethods[i] == method) return static_cast<int>(i);
  }
  return -1;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Route {
  std::array<Handler, kMethodCount> handlers;
  const std::string* name = nullptr;  // the pattern, for task chains and spans
  int mountPrefix = -1;               // for a mount: the length of its prefix
};

// Marks the named stage on the request's task for as long as the stage runs.
class StageMark {
 public:
  StageMark(task::Task* task, const std::string* name) : task_(task), name_(name) {
    task::EnterStage(task_, name_);
  }
  ~StageMark() { task::LeaveStage(task_, name_); }
  StageMark(const StageMark&) = delete;
  StageMark& operator=(const StageMark&) = delete;

 private:
  task::Task* task_;
  const std::string* name_;
};

Handler named(const std::string* name, Handler inner) {
  return [name, inner = std::move(inner)](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    StageMark mark(r.task, name);
    co_await inner(w, r);
  };
}

}  // namespace

struct Router::State {
  struct Stage {
    const std::string* name;  // null: unnamed
    Middleware factory;
  };
  std::vector<Stage> stages;
  std::unordered_map<std::string, Route, StringHash, std::equal_to<>> exact;
  std::vector<std::pair<std::string, Route>> prefixed;  // catch-alls, longest prefix first
  Handler composed;
  std::once_flag composeOnce;
  bool isComposed = false;

  void compose() {
    std::call_once(composeOnce, [this] {
      Handler h = [this](ResponseWriter& w, Request& r) { return route(w, r); };
      for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
        h = it->factory(std::move(h));
        if (it->name != nullptr) h = named(it->name, std::move(h));
      }
      composed = std::move(h);
      isComposed = true;
    });
  }

  Route& routeFor(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') {
      throw std::invalid_argument("http: route pattern must begin with '/': \"" +
                                  std::string(pattern) + "\"");
    }
    auto star = pattern.find('*');
    if (star != std::string_view::npos &&
        (star != pattern.size() - 1 || pattern[star - 1] != '/')) {
      throw std::invalid_argument("http: a wildcard may only end a route pattern after '/': \"" +
                                  std::string(pattern) + "\"");
    }
    compose();
    if (star == std::string_view::npos) {
      auto it = exact.find(pattern);
      if (it == exact.end()) it = exact.emplace(std::string(pattern), Route{}).first;
      it->second.name = task::InternName(pattern);
      return it->second;
    }
    std::string_view prefix = pattern.substr(0, star);
    auto it = std::find_if(
        prefixed.begin(), prefixed.end(), [&](const auto& e) { return e.first == prefix; });
    if (it != prefixed.end()) return it->second;
    Route route;
    route.name = task::InternName(pattern);
    auto pos = std::find_if(prefixed.begin(), prefixed.end(), [&](const auto& e) {
      return e.first.size() < prefix.size();
    });
    return prefixed.insert(pos, {std::string(prefix), std::move(route)})->second;
  }

  const Route* find(std::string_view path) const {
    if (auto it = exact.find(path); it != exact.end()) return &it->second;
    for (const auto& [prefix, route] : prefixed) {
      if (path.starts_with(prefix)) return &route;
    }
    return nullptr;
  }

  asio::awaitable<void> route(ResponseWriter& w, Request& r) const {
    std::string_view path = RoutingPath(r);
    int m = methodIndex(r.method);
    if (m < 0) {
      co_await MethodNotAllowed(w, r);
      co_return;
    }
    const Route* found = find(path);
    if (found == nullptr) {
      co_await NotFound(w, r);
      co_return;
    }
    const Handler& h = found->handlers[static_cast<std::size_t>(m)];
    if (!h) {
      co_await MethodNotAllowed(w, r);
      co_return;
    }
    StageMark mark(r.task, found->name);
    if (found->mountPrefix < 0) {
      co_await h(w, r);
      co_return;
    }
    // The sub-tree routes on what is left after the prefix; the request itself is unchanged.
    std::string saved = std::move(r.routePath);
    std::string_view rest = path.substr(static_cast<std::size_t>(found->mountPrefix));
    std::string remaining = rest.empty() ? std::string("/") : std::string(rest);
    r.routePath = std::move(remaining);
    co_await h(w, r);
    r.routePath = std::move(saved);
  }
};

Router::Router() : state_(std::make_unique<State>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Use(Middleware stage) {
  if (state_->isComposed)
    throw std::logic_error("http: all stages must be added before the first route");
  state_->stages.push_back({nullptr, std::move(stage)});
}

void Router::Use(std::string_view name, Middleware stage) {
  if (state_->isComposed)
    throw std::logic_error("http: all stages must be added before the first route");
  state_->stages.push_back({task::InternName(name), std::move(stage)});
}

std::vector<std::string_view> Router::StageNames() const {
  std::vector<std::string_view> names;
  for (const State::Stage& stage : state_->stages)
    names.emplace_back(stage.name ? *stage.name : std::string_view());
  return names;
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  int m = methodIndex(method);
  if (m < 0)
    throw std::invalid_argument("http: unsupported method \"" + std::string(method) + "\"");
  state_->routeFor(pattern).handlers[static_cast<std::size_t>(m)] = std::move(handler);
}

void Router::HandleAll(std::string_view pattern, Handler handler) {
  Route& route = state_->routeFor(pattern);
  for (auto& h : route.handlers) h = handler;
}

void Router::Mount(std::string_view prefix, Handler subtree) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string p(prefix);
  for (const std::string& pattern : {p.empty() ? std::string("/") : p, p + "/", p + "/*"}) {
    Route& route = state_->routeFor(pattern);
    for (auto& h : route.handlers) h = subtree;
    route.mountPrefix = static_cast<int>(p.size());
  }
}

asio::awaitable<void> Router::Serve(ResponseWriter& w, Request& r) const {
  state_->compose();
  return state_->composed(w, r);
}

Handler Router::AsHandler() const {
  state_->compose();
  return [s = state_.get()](ResponseWriter& w, Request& r) { return s->composed(w, r); };
}

asio::awaitable<void> NotFound(ResponseWriter& w, Request&) {
  Headers& h = w.Header();
  h.Set(FixedField("Content-Type: text/plain; charset=utf-8\r\n"));
  h.Set(FixedField("X-Content-Type-Options: nosniff\r\n"));
  w.WriteHeader(404);
  co_await w.Write("404 page not found\n");
}

asio::awaitable<void> MethodNotAllowed(ResponseWriter& w, Request&) {
  w.WriteHeader(405);
  co_return;
}

}  // namespace http
