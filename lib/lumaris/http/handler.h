// Handlers and stages: every request is served by one handler; a stage wraps the next one.
//
// A stage comes in two forms. A Middleware is given the next handler and returns its own, both
// std::functions. A Stage is one function called with the rest of the chain as a Next: in a
// router's chain, passing the request on is one indirect call and the next stage's mark, with no
// handler made or copied per request and no frame for the mark.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <functional>
#include <memory>
#include <string>

#include <lumaris/http/request.h>
#include <lumaris/http/response-writer.h>
#include <lumaris/task/stage.h>

namespace http {

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler next)>;

struct Link;

// The marks of one run of a chain: the end of the links the request entered and has not left.
struct RunMarks {
  const Link* open = nullptr;
};

// The rest of a chain, as a stage is given it. A stage that works on after the rest has returned
// says so with Returned, so that the task and the trace show it has left the later stages.
// Two words, so that it is passed in registers.
class Next {
 public:
  // Enters the next stage and runs it: its mark, then its function.
  asio::awaitable<void> operator()(ResponseWriter& w, Request& r) const;
  // Marks every later stage the request entered as left (they have all returned).
  void Returned(Request& r) const;

  // For the run of a chain: next is the next stage; marks belong to the run (null where no link
  // is named).
  Next(const Link* next, RunMarks* marks) : next_(next), marks_(marks) {}

 private:
  friend class Stage;
  const Link* next_;
  RunMarks* marks_;
};

// A stage in its direct form: a function of the writer, the request and the rest of the chain,
// kept once for the process. The function follows the lifetime rule of docs/extending.md: it
// hands back next's awaitable only when passing on the w and r it was given.
class Stage {
 public:
  template <class F>
  requires std::is_invocable_r_v < asio::awaitable<void>,
  const F&, ResponseWriter&, Request&,
      Next > explicit Stage(F f)
      : state_(std::make_shared<const F>(std::move(f))),
  serve_([](const void* state, ResponseWriter& w, Request& r, const Link* next, RunMarks* marks) {
    return (*static_cast<const F*>(state))(w, r, Next(next, marks));
  }) {}

  asio::awaitable<void> Serve(ResponseWriter& w, Request& r, Next next) const {
    return serve_(state_.get(), w, r, next.next_, next.marks_);
  }
  // The stage wrapped around next by hand, as a Middleware does it; it marks nothing.
  Handler operator()(Handler next) const;

 private:
  // Next's two words apart, which the compiler passes on without a copy of its own.
  using Function = asio::awaitable<void> (*)(const void*, ResponseWriter&, Request&, const Link*,
                                             RunMarks*);
  std::shared_ptr<const void> state_;
  Function serve_;
};

// One stage of a composed chain with the name it is marked by (null: unnamed).
struct Link {
  const std::string* name;
  Stage stage;
  int named = 0;  // how many links up to this one, itself included, are named
};

inline asio::awaitable<void> Next::operator()(ResponseWriter& w, Request& r) const {
  const Link& link = *next_;
  if (link.name != nullptr) {
    task::EnterStage(r.task, link.name);
    marks_->open = next_ + 1;
  }
  return link.stage.Serve(w, r, Next(next_ + 1, marks_));
}

}  // namespace http
