// docs/extending.md held against the code: every fragment it shows is code of examples/ or of the
// service's own sources, which the build compiles and the tests run; and the lifetime rule for
// stages that it states, shown on the wrong and the right form of a stage that wraps the response
// writer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <lumaris/http/handler.h>

namespace extending {
namespace {

namespace asio = boost::asio;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Fragment {
  int line;  // of its opening fence
  std::string code;
};

// The fenced blocks of a Markdown text, each as written between its fences.
std::vector<Fragment> fragments(const std::string& markdown) {
  std::vector<Fragment> out;
  std::istringstream in(markdown);
  std::string line;
  Fragment* open = nullptr;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.starts_with("```")) {
      if (open != nullptr) {
        open = nullptr;
      } else {
        out.push_back({n, {}});
        open = &out.back();
      }
    } else if (open != nullptr) {
      open->code += line + "\n";
    }
  }
  return out;
}

TEST(ExtendingDocTest, EveryFragmentIsCodeOfTheExamples) {
  std::vector<std::string> sources;
  for (const char* dir : {LUMARIS_EXAMPLES_DIR, LUMARIS_SERVICE_DIR}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      const std::filesystem::path& p = entry.path();
      if (p.extension() == ".cpp" || p.extension() == ".h" || p.filename() == "CMakeLists.txt") {
        sources.push_back(readFile(p));
      }
    }
  }
  const std::vector<Fragment> shown = fragments(readFile(LUMARIS_EXTENDING_DOC));
  ASSERT_FALSE(shown.empty());
  for (const Fragment& f : shown) {
    const bool found = std::any_of(sources.begin(), sources.end(), [&](const std::string& s) {
      return s.find(f.code) != std::string::npos;
    });
    EXPECT_TRUE(found) << "docs/extending.md:" << f.line
                       << " is no code of examples/ or src/lumaris/:\n"
                       << f.code;
  }
}

// What happens around a request, in order.
std::vector<std::string> events;

// A stand-in for the hello service's timing wrapper that notes when it is made and when it goes.
class TimingWriter final : public http::ResponseWriter {
 public:
  explicit TimingWriter(http::ResponseWriter& inner) : inner_(inner) {
    events.push_back("wrapper made");
  }
  ~TimingWriter() override { events.push_back("wrapper gone"); }
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override {
    return inner_.Write(bytes);
  }
  void Finish() {}

 private:
  http::ResponseWriter& inner_;
};

// WRONG, do not copy: compiles without a warning, and the handler writes through a dead object.
http::Handler brokenTimingMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    TimingWriter timed(w);
    return next(timed, r);  // the awaitable has not started yet: timed is gone when it does
  };
}

http::Handler serverTimingMiddleware(http::Handler next) {
  return
      [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        TimingWriter timed(w);
        co_await next(timed, r);
        timed.Finish();
      };
}

class NullWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header_; }
  void WriteHeader(int) override {}
  asio::awaitable<boost::system::error_code> Write(std::string_view) override {
    co_return boost::system::error_code{};
  }

 private:
  http::Headers header_;
};

TEST(ExtendingDocTest, AStageThatHandsBackNextsAwaitableOutlivesNoLocalOfItsOwn) {
  struct Case {
    const char* name;
    http::Middleware stage;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"hands back the awaitable",
       brokenTimingMiddleware,
       {"wrapper made", "wrapper gone", "handler runs"}},
      {"awaits it", serverTimingMiddleware, {"wrapper made", "handler runs", "wrapper gone"}},
  };
  // The handler only notes that it runs: the wrapper it is given must not be touched here.
  const http::Handler handler = [](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
    events.push_back("handler runs");
    co_return;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    NullWriter w;
    http::Request r;
    asio::io_context ctx;
    // Kept while it runs: the coroutine reads next from the stage's closure.
    const http::Handler composed = c.stage(handler);
    asio::co_spawn(ctx, composed(w, r), asio::detached);
    ctx.run();
    EXPECT_EQ(events, c.order);
  }
}

}  // namespace
}  // namespace extending
