#include <lumaris/http/router.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <variant>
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

// The order of the exact patterns: by length first, so that most comparisons of a path with a
// pattern look at the lengths alone.
bool shorterOrBefore(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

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

// Marks as left the links from from on that the request entered, innermost first.
void leaveFrom(const Link* from, RunMarks& marks, Request& r) {
  if (marks.open <= from) return;
  if (task::CurrentSpanObserver() == nullptr) {
    // With no trace to tell, the task leaves them all at once.
    task::DropStages(r.task, (marks.open - 1)->named - from->named + (from->name != nullptr));
  } else {
    for (const Link* k = marks.open; k-- != from;) {
      if (k->name != nullptr) task::LeaveStage(r.task, k->name);
    }
  }
  marks.open = from;
}

// Leaves what a run of the chain entered when the run ends, however it ends.
class LeaveOnExit {
 public:
  LeaveOnExit(const Link* from, RunMarks& marks, Request& r) : from_(from), marks_(marks), r_(r) {}
  ~LeaveOnExit() { leaveFrom(from_, marks_, r_); }
  LeaveOnExit(const LeaveOnExit&) = delete;
  LeaveOnExit& operator=(const LeaveOnExit&) = delete;

 private:
  const Link* from_;
  RunMarks& marks_;
  Request& r_;
};

}  // namespace

struct Router::State {
  struct Entry {
    const std::string* name;  // null: unnamed
    std::variant<Middleware, Stage> stage;
  };
  std::vector<Entry> stages;
  std::vector<std::pair<std::string, Route>> exact;     // sorted by shorterOrBefore
  std::vector<std::pair<std::string, Route>> prefixed;  // catch-alls, longest prefix first
  // The stages in their order, then the routing step; a request runs through them as Nexts.
  std::vector<Link> links;
  std::once_flag composeOnce;
  bool isComposed = false;

  void append(const std::string* name, std::variant<Middleware, Stage> stage) {
    if (isComposed) throw std::logic_error("http: all stages must be added before the first route");
    stages.push_back({name, std::move(stage)});
  }

  // The factories run innermost first, each given the run of the links after its own.
  void compose() {
    std::call_once(composeOnce, [this] {
      std::vector<Link> reversed;
      reversed.push_back(
          {nullptr, Stage([this](ResponseWriter& w, Request& r, Next) { return route(w, r); })});
      for (int i = static_cast<int>(stages.size()) - 1; i >= 0; --i) {
        Entry& e = stages[static_cast<std::size_t>(i)];
        if (Stage* stage = std::get_if<Stage>(&e.stage)) {
          reversed.push_back({e.name, *stage});
          continue;
        }
        Handler rest = [this, i](ResponseWriter& w, Request& r) { return run(i + 1, w, r); };
        Handler handler = std::get<Middleware>(e.stage)(std::move(rest));
        reversed.push_back(
            {e.name, Stage([handler = std::move(handler)](ResponseWriter& w, Request& r, Next) {
               return handler(w, r);
             })});
      }
      links.assign(std::make_move_iterator(reversed.rbegin()),
                   std::make_move_iterator(reversed.rend()));
      int named = 0;
      for (Link& link : links) link.named = named += link.name != nullptr ? 1 : 0;
      isComposed = true;
    });
  }

  // Runs the links from one on: the one frame of the chain, whatever its stages.
  asio::awaitable<void> run(int from, ResponseWriter& w, Request& r) const {
    const Link* first = links.data() + from;
    RunMarks marks{first};
    LeaveOnExit leave(first, marks, r);
    co_await Next(first, &marks)(w, r);
  }

  // Where pattern is, or would be, among the exact patterns of self.
  template <class Self>
  static auto exactAt(Self& self, std::string_view pattern) {
    return std::lower_bound(
        self.exact.begin(), self.exact.end(), pattern, [](const auto& e, std::string_view p) {
          return shorterOrBefore(e.first, p);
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
      auto it = exactAt(*this, pattern);
      if (it == exact.end() || it->first != pattern)
        it = exact.insert(it, {std::string(pattern), Route{}});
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
    if (auto it = exactAt(*this, path); it != exact.end() && it->first == path) return &it->second;
    for (const auto& [prefix, route] : prefixed) {
      if (path.starts_with(prefix)) return &route;
    }
    return nullptr;
  }

  // The routing step; the router's own answers are handed back without a frame of its own.
  asio::awaitable<void> route(ResponseWriter& w, Request& r) const {
    int m = methodIndex(r.method);
    if (m < 0) return MethodNotAllowed(w, r);
    const Route* found = find(RoutingPath(r));
    if (found == nullptr) return NotFound(w, r);
    const Handler& h = found->handlers[static_cast<std::size_t>(m)];
    if (!h) return MethodNotAllowed(w, r);
    return serveRoute(*found, h, w, r);
  }

  static asio::awaitable<void> serveRoute(const Route& found, const Handler& h, ResponseWriter& w,
                                          Request& r) {
    StageMark mark(r.task, found.name);
    if (found.mountPrefix < 0) {
      co_await h(w, r);
      co_return;
    }
    // The sub-tree routes on what is left after the prefix; the request itself is unchanged.
    std::string_view rest = RoutingPath(r).substr(static_cast<std::size_t>(found.mountPrefix));
    std::string remaining = rest.empty() ? std::string("/") : std::string(rest);
    std::string saved = std::move(r.routePath);
    r.routePath = std::move(remaining);
    co_await h(w, r);
    r.routePath = std::move(saved);
  }
};

Router::Router() : state_(std::make_unique<State>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Use(Middleware stage) { state_->append(nullptr, std::move(stage)); }
void Router::Use(Stage stage) { state_->append(nullptr, std::move(stage)); }
void Router::Use(std::string_view name, Middleware stage) {
  state_->append(task::InternName(name), std::move(stage));
}
void Router::Use(std::string_view name, Stage stage) {
  state_->append(task::InternName(name), std::move(stage));
}

std::vector<std::string_view> Router::StageNames() const {
  std::vector<std::string_view> names;
  for (const State::Entry& stage : state_->stages)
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
  return state_->run(0, w, r);
}

Handler Router::AsHandler() const {
  state_->compose();
  return Chain(state_.get());
}

asio::awaitable<void> Router::Chain::operator()(ResponseWriter& w, Request& r) const {
  return state_->run(0, w, r);
}

asio::awaitable<void> Router::Chain::Start(ResponseWriter& w, Request& r, RunMarks& marks) const {
  marks.open = state_->links.data();
  return Next(marks.open, &marks)(w, r);
}

void Router::Chain::Finish(Request& r, RunMarks& marks) const {
  leaveFrom(state_->links.data(), marks, r);
}

void Next::Returned(Request& r) const {
  if (marks_ != nullptr) leaveFrom(next_, *marks_, r);
}

Handler Stage::operator()(Handler next) const {
  auto rest = std::make_shared<const Link>(Link{
      nullptr,
      Stage([next = std::move(next)](ResponseWriter& w, Request& r, Next) { return next(w, r); })});
  return [stage = *this, rest = std::move(rest)](ResponseWriter& w, Request& r) {
    return stage.Serve(w, r, Next(rest.get(), nullptr));
  };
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
