// The diagnostics sub-tree's permanent redirects ("/" to the index, "/pprof" to "/pprof/"), and
// the path helpers they are made of.
#pragma once

#include <string>
#include <string_view>

#include <lumaris/http/handler.h>

namespace server {

// utils::CleanPath of the path, with its trailing slash kept as URLs keep it.
std::string cleanPath(std::string_view path);
// The Location of a redirect: rawPath with suffix appended, cleaned, then "?" and rawQuery
// when there is one, escaped as escapeNonAscii does.
std::string redirectTarget(std::string_view rawPath, std::string_view suffix,
                           std::string_view rawQuery);

// Answers 301 to redirectTarget(path as sent, suffix, query); GET and HEAD get an HTML content
// type, GET also a body linking to the target.
http::Handler redirectHandler(std::string suffix);

}  // namespace server
