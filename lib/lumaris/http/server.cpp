// The server: the workers' loops, then the listener, and the accept loop that hands each
// connection to the next worker.
#include <lumaris/http/server.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <lumaris/http/connection.h>
#include <lumaris/http/diag.h>
#include <lumaris/http/frame-pool.h>
#include <lumaris/http/listener.h>
#include <lumaris/http/observe.h>
#include <lumaris/http/workers.h>
#include <lumaris/io/errno-text.h>

namespace http {

namespace {

namespace ip = asio::ip;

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
    inet_ntop(
        AF_INET, reinterpret_cast<const unsigned char*>(&a6.sin6_addr) + 12, host, sizeof host);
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
      // The frames first, so that the allocator's cache the observer may flush holds them.
      detail::FramePool::Release();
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
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT: return true;
    default: return false;
  }
}

}  // namespace

struct Server::State {
  std::shared_ptr<const Handler> handler;
  std::atomic<int> listenFd{-1};
  std::atomic<bool> closed{false};
  std::atomic<int> port{0};

  std::string acceptLoop(int fd, const std::string& address, detail::Workers& workers);
};

Server::Server(std::string address, Handler handler)
    : address_(std::move(address)),
      handler_(std::move(handler)),
      state_(std::make_shared<State>()) {
  state_->handler = std::make_shared<const Handler>(handler_);
}

Server::~Server() = default;

int Server::Port() const { return state_->port.load(); }

void Server::Close() {
  state_->closed.store(true);
  int fd = state_->listenFd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::string Server::ListenAndServe(const std::function<void()>& onListening) {
  const std::string prefix = "listen tcp " + address_ + ": ";
  auto address = detail::ParseListenAddress(address_);
  if (!address) return prefix + address.error().message;

  // The workers' loops come before the listener: once it listens, every connection finds one.
  std::shared_ptr<detail::Workers> workers;
  try {
    workers = std::make_shared<detail::Workers>(detail::WorkerCount());
  } catch (const boost::system::system_error& e) {
    return prefix + "event loop: " + io::ErrnoText(e.code().value(), io::FirstLetter::kLower);
  }

  auto listener = detail::OpenListener(*address);
  if (!listener) return prefix + listener.error().message;
  const int fd = *listener;
  state_->port.store(detail::BoundPort(fd));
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
std::string Server::State::acceptLoop(int fd, const std::string& address,
                                      detail::Workers& workers) {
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
        delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay * 2, std::chrono::milliseconds(1000));
        DiagLine("http: accept error: " + io::ErrnoText(err, io::FirstLetter::kLower) +
                 "; retrying in " + std::to_string(delay.count()) + "ms");
        AcceptPause::Get().Wait(delay);
        continue;
      }
      return "accept tcp " + address + ": accept: " + io::ErrnoText(err, io::FirstLetter::kLower);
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
      asio::co_spawn(ctx,
                     serveSocket(std::move(socket), handler, peerText(peer), worker),
                     [](std::exception_ptr e) {
                       if (e) detail::ReportEscaped("a connection", e);
                     });
    });
  }
}

}  // namespace http
