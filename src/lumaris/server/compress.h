// The compression stage: gzip or raw deflate for clients that offer them, for the listed types.
#pragma once

#include <lumaris/http/handler.h>

namespace server {

// The stage at the given zlib level (1 to 9) with the default list of compressible types.
http::Stage compressMiddleware(int level);

}  // namespace server
