// The HTTP/1.x server: a listener on the main thread, connections on worker threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <lumaris/error/result.h>
#include <lumaris/http/handler.h>

namespace http {

// The port a port text names: digits up to 65535, empty (0: the system picks), or a TCP service
// name from the services database ("http" is 80). The error is the text that says why it names
// none ("address 99999: invalid port", "lookup tcp/nosuch: unknown port").
error::Result<int> ListenPort(std::string_view portText);

class Server {
 public:
  // address is ":" followed by a port text (digits, empty, or a TCP service name).
  Server(std::string address, Handler handler);
  // Opens the listener and serves until accepting fails for good. Returns only with the
  // failure's text, for example "listen tcp :80: bind: address already in use". onListening,
  // when given, is called on this thread once the listener is open, before the first accept;
  // never when it cannot be opened.
  std::string ListenAndServe(const std::function<void()>& onListening = {});

  // The port the listener is bound to once it is open (0 before), for a port the system picked.
  int Port() const;
  // Ends ListenAndServe ("http: Server closed") and every connection it served. The service
  // never closes its server; tests and embedders do.
  void Close();

  ~Server();

 private:
  struct State;
  std::string address_;
  Handler handler_;
  std::shared_ptr<State> state_;
};

}  // namespace http
