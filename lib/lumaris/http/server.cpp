#include <lumaris/http/server.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <lumaris/http/connection.h>
#include <lumaris/http/cpu-quota.h>
#include <lumaris/http/diag.h>
#include <lumaris/http/observe.h>
#include <lumaris/io/fd.h>

namespace http {

namespace {

namespace ip = asio::ip;

// The CPUs of this process's affinity mask.
int affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// The CPUs of the affinity mask, or fewer under a cgroup CPU quota: a container limited to 2 CPUs
// on a large node gets 2 workers.
int workerCount() {
  const int quota = CpuQuota();
  return std::min(affinityCount(), quota > 0 ? quota : std::numeric_limits<int>::max());
}

// The system's largest listen backlog.
int maxBacklog() {
  std::string text;
  int n = 0;
  if (io::ReadFile("/proc/sys/net/core/somaxconn", text) == 0 &&
      std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc{} && n > 0) {
    return n;
  }
  return SOMAXCONN;
}

std::string peerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
    // A client that came in over IPv4 on the dual-stack socket is shown as such.
    inet_ntop(AF_INET, reinterpret_cast<const unsigned char*>(&a6.sin6_addr) + 12, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a6.sin6_port));
  }
  inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(a6.sin6_port));
}

void tuneConnection(int fd) {
  int on = 1;
  int idle = 15;
  int interval = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// The accept loop's wait after a failed accept, which a closing connection cuts short: when
// the process ran out of descriptors, the one it frees is what the next accept needs.
class AcceptPause {
 public:
  static AcceptPause& Get() {
    static AcceptPause pause;
    return pause;
  }
  void Wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    waiting_.store(true, std::memory_order_relaxed);
    freed_.wait_for(lock, delay);
    waiting_.store(false, std::memory_order_relaxed);
  }
  // Cheap while nobody waits, which is nearly always.
  void DescriptorFreed() {
    if (waiting_.load(std::memory_order_relaxed)) freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::atomic<bool> waiting_{false};
};

// Tells a worker's quiet observer once a second has passed without a connection of the worker
// ending, after one did: not at each end, since what a burst of closes frees would fill the
// thread's cache again. One look a second while connections end, none while they don't.
class QuietWatch {
 public:
  // On the worker's thread, for each connection that ends there.
  static void ConnectionEnded(const asio::any_io_executor& executor) {
    thread_local QuietWatch watch;
    ++watch.ended_;
    if (watch.pending_) return;
    if (!watch.timer_) watch.timer_.emplace(executor);
    watch.pending_ = true;
    watch.look();
  }

 private:
  void look() {
    seen_ = ended_;
    timer_->expires_after(std::chrono::seconds(1));
    timer_->async_wait([this](boost::system::error_code ec) {
      if (ec) return;  // the loop is going away
      if (ended_ != seen_) {
        look();  // more ended meanwhile
        return;
      }
      pending_ = false;
      NotifyWorkerQuiet();
    });
  }

  std::optional<asio::steady_timer> timer_;
  bool pending_ = false;
  std::uint64_t ended_ = 0;
  std::uint64_t seen_ = 0;  // ended_ when the pending look began
};

asio::awaitable<void> serveSocket(ip::tcp::socket socket, std::shared_ptr<const Handler> handler,
                                  std::string peer, int worker) {
  co_await detail::ServeConnection(socket, *handler, std::move(peer), worker);
  AcceptPause::Get().DescriptorFreed();
  QuietWatch::ConnectionEnded(socket.get_executor());
}

// Accept failures that pass: the process or the system is short of something for a moment,
// or one connection broke before it was taken.
bool temporaryAcceptError(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EAGAIN: case EPROTO:
    case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

error::Result<int> ListenPort(std::string_view text) {
  if (text.empty()) return 0;
  bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    long long v = 0;
    for (char c : text) {
      v = v * 10 + (c - '0');
      if (v > 65535) break;
    }
    if (v > 65535) return error::Failure{"address " + std::string(text) + ": invalid port"};
    return static_cast<int>(v);
  }
  std::string name(text);
  servent entry;
  servent* found = nullptr;
  char buf[4096];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return error::Failure{"lookup tcp/" + name + ": unknown port"};
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

struct Workers;

struct Server::State {
  std::shared_ptr<const Handler> handler;
  std::atomic<int> listenFd{-1};
  std::atomic<bool> closed{false};
  std::atomic<int> port{0};

  std::string acceptLoop(int fd, const std::string& address, Workers& workers);
};

// Writes a failure that escaped a connection or a worker's loop, with the stack where it was caught.
void reportEscaped(std::string_view where, std::exception_ptr failure) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  DiagFailure("in " + std::string(where), what);
}

// The worker threads, each with its own io_context; shared with the threads so that they may
// outlive a server whose listener failed.
struct Workers {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;

  // Each loop is made whole here, its poll set, wake-up and timer descriptors included, so that
  // no connection has to make one when descriptors may be short. Throws when one cannot be made.
  explicit Workers(int n) {
    for (int i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      ip::tcp::socket probe(*contexts.back());  // brings up the loop's reactor
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    for (int i = 0; i < n; ++i) {
      NotifyThreadCreation();
      threads.emplace_back([ctx = contexts[static_cast<std::size_t>(i)].get(), i] {
        std::string name = "http-worker-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        // A failure that escapes a handler of the loop ends that handler only; the loop goes on.
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (...) {
            reportEscaped(name, std::current_exception());
          }
        }
      });
    }
  }
  // A listener that never opened stops the workers it made.
  ~Workers() {
    if (!threads.empty()) stop();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void stop() {
    for (auto& c : contexts) c->stop();
    for (auto& t : threads) t.join();
    threads.clear();
    guards.clear();
    contexts.clear();  // ends every connection still open
  }
  void detach() {
    for (auto& t : threads) t.detach();
    threads.clear();
  }
};

Server::Server(std::string address, Handler handler)
    : address_(std::move(address)), handler_(std::move(handler)), state_(std::make_shared<State>()) {
  state_->handler = std::make_shared<const Handler>(handler_);
}

Server::~Server() = default;

int Server::Port() const { return state_->port.load(); }

void Server::Close() {
  state_->closed.store(true);
  int fd = state_->listenFd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

namespace {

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
error::Result<ListenAddress> parseAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return error::Failure{"address " + address + ": missing port in address"};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = ListenPort(std::string_view(address).substr(colon + 1));
  if (!port) return port.error();

  ListenAddress a;
  a.port = *port;
  a.anyHost = host.empty();
  if (host.empty()) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a.addr);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<std::uint16_t>(a.port));
    a.length = sizeof a6;
  } else if (auto& a4 = reinterpret_cast<sockaddr_in&>(a.addr); inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<std::uint16_t>(a.port));
    a.family = AF_INET;
    a.length = sizeof a4;
  } else if (auto& b6 = reinterpret_cast<sockaddr_in6&>(a.addr); inet_pton(AF_INET6, host.c_str(), &b6.sin6_addr) == 1) {
    b6.sin6_family = AF_INET6;
    b6.sin6_port = htons(static_cast<std::uint16_t>(a.port));
    a.length = sizeof b6;
  } else {
    return error::Failure{"lookup " + host + ": no such host"};
  }
  return a;
}

// A listening socket on address; the error is the text after "listen tcp <address>: ".
error::Result<int> openListener(ListenAddress address) {
  int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  if (fd < 0) return error::Failure{"socket: " + ErrnoText(errno)};
  int off = 0;
  int on = 1;
  if (address.family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address.addr), address.length) != 0) {
    int err = errno;
    ::close(fd);
    return error::Failure{"bind: " + ErrnoText(err)};
  }
  if (::listen(fd, maxBacklog()) != 0) {
    int err = errno;
    ::close(fd);
    return error::Failure{"listen: " + ErrnoText(err)};
  }
  return fd;
}

// The port a listening socket is bound to.
int boundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  return ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
}

}  // namespace

std::string Server::ListenAndServe(const std::function<void()>& onListening) {
  const std::string prefix = "listen tcp " + address_ + ": ";
  auto address = parseAddress(address_);
  if (!address) return prefix + address.error().message;

  // The workers' loops come before the listener: once it listens, every connection finds one.
  std::shared_ptr<Workers> workers;
  try {
    workers = std::make_shared<Workers>(workerCount());
  } catch (const boost::system::system_error& e) {
    return prefix + "event loop: " + ErrnoText(e.code().value());
  }

  auto listener = openListener(*address);
  if (!listener) return prefix + listener.error().message;
  const int fd = *listener;
  state_->port.store(boundPort(fd));
  state_->listenFd.store(fd);
  if (state_->closed.load()) ::shutdown(fd, SHUT_RDWR);
  if (onListening) onListening();

  std::string result = state_->acceptLoop(fd, address_, *workers);
  state_->listenFd.store(-1);
  ::close(fd);
  if (state_->closed.load()) {
    workers->stop();
  } else {
    // Requests in progress are not awaited; the workers go on until the process ends.
    workers->detach();
  }
  return result;
}

// Hands each accepted connection to the next worker, round robin, until accepting fails for good
// or the server is closed; returns the failure's text.
std::string Server::State::acceptLoop(int fd, const std::string& address, Workers& workers) {
  const std::size_t n = workers.contexts.size();
  std::size_t next = 0;
  auto delay = std::chrono::milliseconds(0);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int conn = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (closed.load()) return "http: Server closed";
      if (err == EINTR) continue;
      if (temporaryAcceptError(err)) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        DiagLine("http: accept error: " + ErrnoText(err) + "; retrying in " + std::to_string(delay.count()) + "ms");
        AcceptPause::Get().Wait(delay);
        continue;
      }
      return "accept tcp " + address + ": accept: " + ErrnoText(err);
    }
    delay = std::chrono::milliseconds(0);
    int worker = static_cast<int>(next);
    asio::io_context& ctx = *workers.contexts[next];
    next = (next + 1) % n;
    auto proto = peer.ss_family == AF_INET ? ip::tcp::v4() : ip::tcp::v6();
    asio::post(ctx, [&ctx, conn, proto, peer, handler = handler, worker] {
      tuneConnection(conn);
      boost::system::error_code ec;
      ip::tcp::socket socket(ctx);
      socket.assign(proto, conn, ec);
      if (ec) {
        ::close(conn);
        return;
      }
      asio::co_spawn(ctx, serveSocket(std::move(socket), handler, peerText(peer), worker), [](std::exception_ptr e) {
        if (e) reportEscaped("a connection", e);
      });
    });
  }
}

}  // namespace http
