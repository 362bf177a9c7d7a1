/*
 * Reports the process's command line, as plain text and inside a JSON object with the memory
 * statistics. The arguments are read once, on first use, and shared by both routes, while the
 * statistics are fetched again for each JSON answer.
 */
#include <lumaris/server/profiler-vars.h>

#include <lumaris/io/fd.h>
#include <lumaris/prof/memory.h>
#include <lumaris/strings/json.h>

namespace server {

namespace {

std::vector<std::string> readArguments() {
  std::string raw;
  io::ReadFile("/proc/self/cmdline", raw);  // what a failing read left is what there is
  // Each argument ends with a zero byte; a last one without (rewritten in place) still counts.
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    // Without a final zero byte the last argument runs to the end of raw; start then passes the
    // size and the loop ends. Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b".
    if (end == std::string::npos) end = raw.size();
    arguments.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return arguments;
}

}  // namespace

const std::vector<std::string>& processArguments() {
  // Initialisation of a local static is thread-safe, so concurrent first requests cause one read
  // and the reference stays valid afterwards.
  static const std::vector<std::string> arguments = readArguments();
  return arguments;
}

std::string varsJson(const std::vector<std::string>& arguments, std::string_view memstats) {
  std::string out = "{\n\"cmdline\": [";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out.push_back(',');
    strings::AppendJSONString(out, arguments[i], strings::JSONEscape::kHTMLSafe);
  }
  out += "],\n\"memstats\": ";
  // Inserted as it is, so memstats must already be one valid JSON value.
  out += memstats;
  out += "\n}\n";
  return out;
}

boost::asio::awaitable<void> serveCmdline(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  const std::vector<std::string>& arguments = processArguments();
  std::string body;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // The zero byte goes between arguments only, so unlike the kernel's form the body has none
    // after the last.
    if (i > 0) body.push_back('\0');
    body += arguments[i];
  }
  co_await w.Write(body);
}

boost::asio::awaitable<void> serveVars(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "application/json");
  co_await w.Write(varsJson(processArguments(), prof::MemStatsJson()));
}

}  // namespace server
