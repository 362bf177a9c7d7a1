/*
 * Times a request by handing the rest of the chain a wrapper around the response writer, whose
 * clock starts when the stage's coroutine first runs.
 */
#include "server-timing.h"

#include <charconv>
#include <chrono>
#include <string>

namespace hello {
namespace {

namespace asio = boost::asio;

// Stamps the header just before the head can leave: at the first WriteHeader or Write, or when
// the chain returns without either.
class TimingWriter final : public http::ResponseWriter {
 public:
  explicit TimingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    Finish();
    inner_.WriteHeader(status);
  }
  asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override {
    // Write is no coroutine, so the header is set at the call itself, before the returned
    // awaitable starts.
    Finish();
    return inner_.Write(bytes);
  }
  void Finish() {
    if (stamped_) return;
    stamped_ = true;
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - start_;
    char text[32];
    // to_chars adds no terminator, so end bounds the text: 1.5 ms gives "app;dur=1.500".
    const auto end =
        std::to_chars(text, text + sizeof text, took.count(), std::chars_format::fixed, 3).ptr;
    inner_.Header().Set("Server-Timing", "app;dur=" + std::string(text, end));
  }

 private:
  http::ResponseWriter& inner_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool stamped_ = false;
};

}  // namespace

http::Handler serverTimingMiddleware(http::Handler next) {
  return
      [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        // Lives in the coroutine's frame, so it outlasts next's suspensions; the closure that
        // holds next must outlive the coroutine too.
        TimingWriter timed(w);
        co_await next(timed, r);
        timed.Finish();
      };
}

}  // namespace hello
