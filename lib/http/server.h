// The HTTP/1.x server: a listener on the main thread, connections on worker threads.
#pragma once

#include <string>

#include "lib/http/handler.h"

namespace http {

class Server {
 public:
  // address is ":" followed by a port text (digits, empty, or a TCP service name).
  Server(std::string address, Handler handler);
  // Opens the listener and serves until accepting fails for good. Returns only with the
  // failure's text, for example "listen tcp :80: bind: address already in use".
  std::string ListenAndServe();

 private:
  std::string address_;
  Handler handler_;
};

}  // namespace http
