// The listening socket of the server: the address a listen text names, and the socket bound to it.
#pragma once

#include <sys/socket.h>

#include <string>

#include <lumaris/error/result.h>

namespace http::detail {

// A socket address to listen on; an empty host is every address, IPv6 and IPv4 alike.
struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t length = 0;
  int family = AF_INET6;
  bool anyHost = false;
  int port = 0;
};

// The address that ":port", "host:port" or "[v6]:port" names; the error is the text after
// "listen tcp <address>: ".
error::Result<ListenAddress> ParseListenAddress(const std::string& address);
// A listening socket on address; the error is the text after "listen tcp <address>: ".
error::Result<int> OpenListener(ListenAddress address);
// The port a listening socket is bound to.
int BoundPort(int fd);

}  // namespace http::detail
