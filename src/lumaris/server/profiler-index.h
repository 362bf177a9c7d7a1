// The profile index: an HTML page listing every profile with its count, link and description.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <lumaris/http/handler.h>

namespace server {

struct IndexEntry {
  std::string name;                  // the path word below /profiler/pprof/
  std::optional<std::size_t> count;  // none for cmdline, profile and trace
  std::string description;
};

// The six named profiles with their current counts, and cmdline, profile and trace; by name.
std::vector<IndexEntry> indexEntries();
// The page for entries (in the order given); links are relative to the page.
std::string indexPage(const std::vector<IndexEntry>& entries);

// Answers the page with 200; a failure to write it is reported as one line on standard error.
boost::asio::awaitable<void> serveIndex(http::ResponseWriter& w, http::Request& r);

}  // namespace server
