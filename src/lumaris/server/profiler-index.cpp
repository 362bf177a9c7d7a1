/*
 * Builds the HTML list of profiles and serves it. Each request makes a fresh vector of entries
 * from the named profiles plus three fixed ones, sorts it by name and hands it to the page
 * builder, which walks it twice: for the table of counts and links, then for the descriptions. The
 * page is complete in memory before it is written.
 */
#include <lumaris/server/profiler-index.h>

#include <algorithm>

#include <lumaris/http/diag.h>
#include <lumaris/prof/named.h>
#include <lumaris/server/profiler-escape.h>

namespace server {

std::vector<IndexEntry> indexEntries() {
  std::vector<IndexEntry> entries;
  for (const prof::NamedProfile& p : prof::NamedProfiles()) {
    entries.push_back({p.name, p.count(), p.description});
  }
  // These three have nothing to count: nullopt leaves the table cell blank, where 0 would read as
  // an empty profile.
  entries.push_back({"cmdline",
                     std::nullopt,
                     "The command line of this process, its arguments separated by zero bytes."});
  entries.push_back(
      {"profile",
       std::nullopt,
       "CPU profile over a window of the given seconds (default 30); the file is for a "
       "pprof reader."});
  entries.push_back({"trace",
                     std::nullopt,
                     "An execution trace of the requests served in a window of the given seconds "
                     "(default 1), as Trace Event Format JSON."});
  // The fixed entries were appended last, so the order of the page rests on this sort alone; it
  // compares bytes, so capitals would come before lower case.
  std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
    return a.name < b.name;
  });
  return entries;
}

std::string indexPage(const std::vector<IndexEntry>& entries) {
  std::string page =
      "<!DOCTYPE html>\n"
      "<html>\n<head>\n<meta charset=\"utf-8\">\n<title>/profiler/pprof/</title>\n"
      "<style>\n"
      "body { font-family: sans-serif; }\n"
      "table { border-collapse: collapse; }\n"
      "td, th { padding: 0.2em 1em; text-align: left; }\n"
      "td.count { text-align: right; }\n"
      "dt { font-weight: bold; margin-top: 0.5em; }\n"
      "</style>\n</head>\n<body>\n"
      "<h1>/profiler/pprof/</h1>\n"
      "<p>Binary profiles are for a pprof reader; add debug=1 to a named profile for its text form.</p>\n"
      "<table>\n<thead><tr><th>Count</th><th>Profile</th></tr></thead>\n<tbody>\n";
  for (const IndexEntry& e : entries) {
    // Escaped once for both uses, the quoted href and the link text. It is not percent-encoded, so
    // a name must be a plain path word for its link to work.
    const std::string name = htmlEscape(e.name);
    page += "<tr><td class=\"count\">";
    if (e.count) page += std::to_string(*e.count);
    page += "</td><td><a href=\"" + name + "?debug=1\">" + name + "</a></td></tr>\n";
  }
  page +=
      "</tbody>\n</table>\n"
      "<p><a href=\"tasks?debug=2\">Full dump of the stacks of all tasks</a></p>\n"
      "<h2>Profile descriptions</h2>\n<dl>\n";
  for (const IndexEntry& e : entries) {
    page += "<dt>" + htmlEscape(e.name) + "</dt><dd>" + htmlEscape(e.description) + "</dd>\n";
  }
  page += "</dl>\n</body>\n</html>\n";
  return page;
}

boost::asio::awaitable<void> serveIndex(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  // The status is already chosen at this point, so a failed write is only reported.
  const boost::system::error_code ec = co_await w.Write(indexPage(indexEntries()));
  if (ec) http::DiagLine("profiler: writing the profile index: " + ec.message());
}

}  // namespace server
