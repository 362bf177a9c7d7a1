// The listening socket of the server: port texts, listen addresses, and the socket bound to one.
#include <lumaris/http/listener.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>

#include <lumaris/http/diag.h>
#include <lumaris/http/server.h>
#include <lumaris/io/errno-text.h>
#include <lumaris/io/fd.h>

namespace http {
namespace {

// The system's largest listen backlog.
int maxBacklog() {
  // The file's number ends in a line break, where from_chars stops. An unreadable file or a number
  // that is not positive falls back to the constant.
  std::string text;
  int n = 0;
  if (io::ReadFile("/proc/sys/net/core/somaxconn", text) == 0 &&
      std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc{} && n > 0) {
    return n;
  }
  return SOMAXCONN;
}

}  // namespace

// Takes a decimal number or a TCP service name from the system's services database. An empty text
// gives 0, for which bind picks a free port.
error::Result<int> ListenPort(std::string_view text) {
  if (text.empty()) return 0;
  bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    long long v = 0;
    for (char c : text) {
      v = v * 10 + (c - '0');
      // Stopping at the first value above 65535 keeps a long run of digits from overflowing v:
      // "99999999" ends the loop at 99999.
      if (v > 65535) break;
    }
    if (v > 65535) return error::Failure{"address " + std::string(text) + ": invalid port"};
    return static_cast<int>(v);
  }
  std::string name(text);
  servent entry;
  servent* found = nullptr;
  char buf[4096];
  // An unknown name can return 0 and leave found null, so both are checked. The entry's strings
  // lie in buf.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return error::Failure{"lookup tcp/" + name + ": unknown port"};
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

namespace detail {

error::Result<ListenAddress> ParseListenAddress(const std::string& address) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80".
  auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return error::Failure{"address " + address + ": missing port in address"};
  std::string host = address.substr(0, colon);
  // inet_pton takes an IPv6 address without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto port = ListenPort(std::string_view(address).substr(colon + 1));
  if (!port) return port.error();

  ListenAddress a;
  a.port = *port;
  a.anyHost = host.empty();
  // Hosts are read as numeric addresses only, IPv4 before IPv6; a name such as "localhost" ends in
  // the error below. The IPv6 branches rely on family's default of AF_INET6.
  if (host.empty()) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a.addr);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<std::uint16_t>(a.port));
    a.length = sizeof a6;
  } else if (auto& a4 = reinterpret_cast<sockaddr_in&>(a.addr);
             inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<std::uint16_t>(a.port));
    a.family = AF_INET;
    a.length = sizeof a4;
  } else if (auto& b6 = reinterpret_cast<sockaddr_in6&>(a.addr);
             inet_pton(AF_INET6, host.c_str(), &b6.sin6_addr) == 1) {
    b6.sin6_family = AF_INET6;
    b6.sin6_port = htons(static_cast<std::uint16_t>(a.port));
    a.length = sizeof b6;
  } else {
    return error::Failure{"lookup " + host + ": no such host"};
  }
  return a;
}

// The caller owns the descriptor returned; when bind or listen fails it is closed here. address is
// taken by value because the IPv4 fallback rewrites it.
error::Result<int> OpenListener(ListenAddress address) {
  int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only the empty host may fall back: a specific IPv6 address has no IPv4 counterpart.
  if (fd < 0 && address.family == AF_INET6 && address.anyHost && errno == EAFNOSUPPORT) {
    // No IPv6 on this machine: all IPv4 addresses then.
    address.addr = {};
    auto& a4 = reinterpret_cast<sockaddr_in&>(address.addr);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<std::uint16_t>(address.port));
    address.family = AF_INET;
    address.length = sizeof a4;
    fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return error::Failure{"socket: " + io::ErrnoText(errno, io::FirstLetter::kLower)};
  int off = 0;
  int on = 1;
  // Lets the IPv6 socket take IPv4 connections too, whatever the system's default; it has to be
  // set before bind.
  if (address.family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Allows a restarted server to bind while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address.addr), address.length) != 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(fd);
    return error::Failure{"bind: " + io::ErrnoText(err, io::FirstLetter::kLower)};
  }
  if (::listen(fd, maxBacklog()) != 0) {
    int err = errno;
    ::close(fd);
    return error::Failure{"listen: " + io::ErrnoText(err, io::FirstLetter::kLower)};
  }
  return fd;
}

// Asks the socket itself, so that a listener opened on port 0 reports the port the system chose.
// Should getsockname fail, the zeroed address gives 0.
int BoundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  return ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
}

}  // namespace detail
}  // namespace http
