// The process's command line and the exported variables ("cmdline", "memstats") as JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/handler.h"

namespace server {

// The process's arguments, program name first, as the kernel keeps them; read once.
const std::vector<std::string>& processArguments();

// text as a JSON string literal; bytes that are not UTF-8 become U+FFFD, and <, >, & are escaped
// so the text is inert inside HTML as well.
std::string jsonString(std::string_view text);

// The exported variables: "{\n", one `"name": value` line per variable in name order joined by
// ",\n", then "\n}\n".
std::string varsJson(const std::vector<std::string>& arguments, std::string_view memstats);

boost::asio::awaitable<void> serveCmdline(http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> serveVars(http::ResponseWriter& w, http::Request& r);

}  // namespace server
