// The escapes that make a text safe where the diagnostics pages put it: in a header value, in HTML.
#pragma once

#include <string>
#include <string_view>

namespace server {

// Every byte outside printable ASCII as "%XX", so the text is safe as a header value.
std::string escapeNonAscii(std::string_view text);
// The five characters special to HTML (& < > " ') as character references.
std::string htmlEscape(std::string_view text);

}  // namespace server
