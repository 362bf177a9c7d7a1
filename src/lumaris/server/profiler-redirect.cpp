/*
 * Answers with a 301 whose target is derived from the request's own path. The handler holds a
 * suffix; for each request a coroutine joins it to the raw path, cleans and escapes the result and
 * sends it as Location.
 */
#include <lumaris/server/profiler-redirect.h>

#include <lumaris/server/profiler-escape.h>
#include <lumaris/utils/file.h>

namespace server {

namespace {

namespace asio = boost::asio;

// The suffix is taken by value so that the coroutine frame owns a copy for as long as the answer
// is awaited.
asio::awaitable<void> serveRedirect(std::string suffix, http::ResponseWriter& w, http::Request& r) {
  const std::string target = redirectTarget(r.rawPath, suffix, r.rawQuery);
  w.Header().Set("Location", target);
  const bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (get) co_await w.Write("<a href=\"" + htmlEscape(target) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string out = utils::CleanPath(path);
  // The test of out keeps the root "/" from becoming "//".
  if (!path.empty() && path.back() == '/' && out.back() != '/') out.push_back('/');
  return out;
}

std::string redirectTarget(std::string_view rawPath, std::string_view suffix,
                           std::string_view rawQuery) {
  std::string target = cleanPath(std::string(rawPath) + std::string(suffix));
  if (!rawQuery.empty()) {
    target.push_back('?');
    target.append(rawQuery);
  }
  // Escaping comes last so that it covers the query as well.
  return escapeNonAscii(target);
}

http::Handler redirectHandler(std::string suffix) {
  return [suffix = std::move(suffix)](http::ResponseWriter& w, http::Request& r) {
    return serveRedirect(suffix, w, r);
  };
}

}  // namespace server
