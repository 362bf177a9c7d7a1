// Request-target helpers shared by the server, the router and the handlers: percent-decoding of
// the path and of the query, and the routing path rule.
#pragma once

#include <string>
#include <string_view>

namespace http {

class Request;

// Decodes %XX escapes of a path into out ("+" stays "+"); false on a malformed escape.
bool DecodePath(std::string_view raw, std::string& out);
// Decodes a name or value of a query as forms write it into out: %XX escapes, and "+" for a
// blank; false on a malformed escape.
bool DecodeQueryComponent(std::string_view raw, std::string& out);
// Whether escaping path by the path rules (letters, digits, "-._~$&+,/:;=@" kept, the rest
// as %XX in upper case) gives exactly raw.
bool EscapesTo(std::string_view path, std::string_view raw);
// The path the router matches: routePath when a mount set it; otherwise the path as sent when
// its escapes would not survive decoding (an escaped "/"), else the decoded path; "/" when empty.
std::string_view RoutingPath(const Request& r);

}  // namespace http
