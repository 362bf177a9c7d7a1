// The process's command line and the exported variables ("cmdline", "memstats") as JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <lumaris/http/handler.h>

namespace server {

// The process's arguments, program name first, as the kernel keeps them; read once.
const std::vector<std::string>& processArguments();

// The exported variables: "{\n", one `"name": value` line per variable in name order joined by
// ",\n", then "\n}\n". The arguments are JSON strings safe inside HTML as well.
std::string varsJson(const std::vector<std::string>& arguments, std::string_view memstats);

boost::asio::awaitable<void> serveCmdline(http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> serveVars(http::ResponseWriter& w, http::Request& r);

}  // namespace server
