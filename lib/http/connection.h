// One HTTP/1.x connection as a coroutine: reads requests one after another, answers the ones the
// server answers itself, runs the handler for the rest and frames its response. Generic over the
// stream (a TCP socket in the server, a local socket pair in the request fuzz target). Internal to
// lib/http: it brings in Boost.Beast's parser.
#pragma once

#include <sys/socket.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/http/diag.h"
#include "lib/http/handler.h"
#include "lib/http/socket-read.h"
#include "lib/task/registry.h"
#include "lib/task/stage.h"
#include "lib/http/url.h"

namespace http::detail {

namespace beasthttp = boost::beast::http;
using boost::system::error_code;

// The request line and header block may hold 1 MiB, and 4096 bytes more are let through.
inline constexpr std::size_t kHeaderLimit = 1048576 + 4096;
// What the response writer buffers before it has to choose a framing.
inline constexpr std::size_t kResponseBuffer = 2048;
// How much of a body the handler left unread is read away to keep the connection.
inline constexpr std::size_t kDrainLimit = 256 * 1024;
inline constexpr std::size_t kReadBlock = 4096;
// How long the client may go on sending after the answer that ends a connection.
inline constexpr std::chrono::seconds kLingerTime{1};
// The response buffer is a pool block.
static_assert(kResponseBuffer <= kReadBlock);

std::string_view StatusText(int status);

// Beast's request parser with the fields going straight into our Request and the body copied
// into whatever buffer the reader offers.
class RequestParser final : public beasthttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : req_(r) {
    // The connection keeps the limit over the whole block; the parser's own count starts anew
    // after the request line.
    header_limit(static_cast<std::uint32_t>(2 * kHeaderLimit));
    body_limit(boost::none);
  }

  // Where the next body bytes go; returns how many were copied since the last call.
  void setDestination(std::span<char> d) {
    dest_ = d;
    copied_ = 0;
  }
  std::size_t copied() const { return copied_; }

  int hostCount = 0;
  bool hostMalformed = false;
  bool headerDone = false;
  int transferEncodings = 0;
  bool transferIsChunked = false;
  bool hasContentLength = false;

 private:
  using string_view = boost::beast::string_view;

  void on_request_impl(beasthttp::verb, string_view method, string_view target, int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.versionMajor = version / 10;
    req_.versionMinor = version % 10;
  }
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = beasthttp::error::bad_version; }
  void on_field_impl(beasthttp::field f, string_view name, string_view value, error_code&) override {
    // Trailer fields of a chunked body are not part of the header section: none is kept.
    if (headerDone) return;
    std::string_view v(value.data(), value.size());
    req_.header.Add(std::string_view(name.data(), name.size()), v);
    if (f == beasthttp::field::host) {
      ++hostCount;
      if (!validHost(v)) hostMalformed = true;
    } else if (f == beasthttp::field::transfer_encoding) {
      ++transferEncodings;
      transferIsChunked = EqualFold(v, "chunked");
    } else if (f == beasthttp::field::content_length) {
      hasContentLength = true;
    }
  }
  void on_header_impl(error_code&) override { headerDone = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override {
    // Control bytes have no place in chunk extensions, quoted or not; a reader that ends lines at
    // LF would frame the body differently.
    if (std::any_of(extensions.begin(), extensions.end(), [](char c) {
          auto b = static_cast<unsigned char>(c);
          return (b < 0x20 && b != '\t') || b == 0x7f;
        })) {
      ec = beasthttp::error::bad_chunk_extension;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec) {
    std::size_t n = std::min(body.size(), dest_.size());
    if (n > 0) std::memcpy(dest_.data(), body.data(), n);
    dest_ = dest_.subspan(n);
    copied_ += n;
    if (n < body.size()) ec = beasthttp::error::need_buffer;
    return n;
  }

  // Characters of a host, an IP literal in brackets, and a port.
  static constexpr auto kHostChars = [] {
    std::array<bool, 256> ok{};
    for (int c = 'a'; c <= 'z'; ++c) ok[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) ok[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) ok[static_cast<std::size_t>(c)] = true;
    for (unsigned char c : std::string_view("-._~!$&'()*+,;=:[]%")) ok[c] = true;
    return ok;
  }();
  static bool validHost(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](unsigned char c) { return kHostChars[c]; });
  }

  Request& req_;
  std::span<char> dest_;
  std::size_t copied_ = 0;
};

// Blocks of kReadBlock bytes from a small per-thread pool: the input while bytes are in hand and
// the response buffer while a response is, so that an idle connection holds neither.
class BlockPool {
 public:
  static char* Acquire() {
    Pool& p = pool();
    if (p.blocks.empty()) return new char[kReadBlock];
    char* b = p.blocks.back();
    p.blocks.pop_back();
    return b;
  }
  static void Free(char* b) {
    Pool& p = pool();
    if (p.blocks.size() < kPoolSize) p.blocks.push_back(b);
    else delete[] b;
  }

 private:
  static constexpr std::size_t kPoolSize = 16;
  struct Pool {
    std::vector<char*> blocks;
    ~Pool() {
      for (char* b : blocks) delete[] b;
    }
  };
  static Pool& pool() {
    thread_local Pool p;
    return p;
  }
};

// Received bytes not yet parsed. Idle connections hold no block: a block comes from the pool
// once bytes are there to be read, and goes back when none are held.
class InputBuffer final : public ReadSink {
 public:
  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { release(); }

  // ReadSink
  std::span<char> Room() override { return prepare(); }
  void Took(std::size_t n) override {
    commit(n);
    releaseIfEmpty();
  }

  const char* data() const { return data_ + begin_; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for more bytes at the end; empty when the buffer is at its largest and full.
  std::span<char> prepare() {
    if (data_ == nullptr) {
      data_ = BlockPool::Acquire();
      cap_ = kReadBlock;
    }
    if (end_ == cap_ && begin_ > 0) {
      std::memmove(data_, data_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == cap_ && cap_ < kMaxSize) {
      std::size_t bigger = std::min(cap_ * 4, kMaxSize);
      char* grown = new char[bigger];
      std::memcpy(grown, data_, end_);
      freeBlock(data_, cap_);
      data_ = grown;
      cap_ = bigger;
    }
    return {data_ + end_, cap_ - end_};
  }
  void commit(std::size_t n) { end_ += n; }
  // Whether the buffer is at its largest and holds nothing it could move to make room.
  bool full() const { return cap_ == kMaxSize && begin_ == 0 && end_ == cap_; }
  // Gives the block back while no bytes are held.
  void releaseIfEmpty() {
    if (size() == 0) release();
  }
  // Moves bytes that fit a block out of a buffer that grew for one large request.
  void shrink() {
    if (cap_ <= kReadBlock || size() > kReadBlock) return;
    if (size() == 0) {
      release();
      return;
    }
    char* block = BlockPool::Acquire();
    std::memcpy(block, data(), size());
    end_ = size();
    begin_ = 0;
    freeBlock(data_, cap_);
    data_ = block;
    cap_ = kReadBlock;
  }

 private:
  // A header block at the limit plus one read more, so that the parser sees the excess.
  static constexpr std::size_t kMaxSize = kHeaderLimit + kReadBlock;

  // Pool blocks go back to the pool; a buffer that grew is freed.
  static void freeBlock(char* b, std::size_t cap) {
    if (cap == kReadBlock) BlockPool::Free(b);
    else delete[] b;
  }
  void release() {
    if (data_ != nullptr) freeBlock(data_, cap_);
    data_ = nullptr;
    cap_ = begin_ = end_ = 0;
  }

  char* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The error that body writes get when the status or method allows no body, and when a handler
// writes more than the Content-Length it declared.
inline error_code bodyNotAllowed() { return boost::system::errc::make_error_code(boost::system::errc::operation_not_permitted); }
inline error_code tooLong() { return boost::system::errc::make_error_code(boost::system::errc::message_size); }

template <class Socket>
class Connection final : public Transport, public ResponseWriter {
 public:
  Connection(Socket& socket, const Handler& handler, std::string peer, int worker)
      : sock_(socket), reader_(socket), handler_(handler), peer_(std::move(peer)) {
    task_.worker = worker;
    task_.peer = peer_;
    task::Register(task_);
  }
  ~Connection() override {
    releaseResponseBuffer();
    stopWatch();
    task::Unregister(task_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the client leaves or the connection must close.
  asio::awaitable<void> Run() {
    error_code ec;
    sock_.non_blocking(true, ec);
    if (ec) co_return;
    bool linger = false;
    try {
      for (;;) {
        Outcome o = co_await serveOne();
        if (o == Outcome::kNext) continue;
        linger = o == Outcome::kCloseLingering;
        break;
      }
    } catch (const std::exception& e) {
      // Failures outside the handler (allocation, mostly) end this connection only.
      reportFailure(e.what());
    }
    if (linger && !gone_) co_await lingerClose();
    sock_.shutdown(Socket::shutdown_both, ec);
    sock_.close(ec);
  }

  // Transport
  asio::awaitable<std::size_t> ReadBody(std::span<char> buffer, error_code& ec) override {
    ec = {};
    if (bodyDone_) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (bodyError_) {
      ec = bodyError_;
      co_return 0;
    }
    if (buffer.empty()) co_return 0;
    if (expectContinue_) {
      expectContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (error_code w = co_await writeAll(std::array{asio::const_buffer(kContinue.data(), kContinue.size())})) {
        ec = bodyError_ = w;
        co_return 0;
      }
    }
    parser_->setDestination(buffer);
    for (;;) {
      if (in_.size() > 0) {
        error_code pe;
        std::size_t n = parser_->put(asio::buffer(in_.data(), in_.size()), pe);
        in_.consume(n);
        if (parser_->is_done()) bodyDone_ = true;
        std::size_t got = parser_->copied();
        if (pe && pe != beasthttp::error::need_more && pe != beasthttp::error::need_buffer) {
          ec = bodyError_ = pe;
          bodyMalformed_ = true;
          co_return got;
        }
        if (got > 0) co_return got;
        if (bodyDone_) {
          ec = asio::error::eof;
          co_return 0;
        }
        if (n > 0 && in_.size() > 0) continue;  // framing consumed, body bytes may follow
      }
      if (error_code re = co_await readMore(ReadMode::kRest)) {
        // The client ended or broke the connection inside the body.
        markGone();
        ec = bodyError_ = (re == asio::error::eof ? error_code(asio::error::connection_reset) : re);
        co_return 0;
      }
    }
  }

  bool ClientGone() const override {
    if (gone_) return true;
    if (!bodyDone_) return false;  // the handler reads the body, and meets the end there
    return !const_cast<Connection*>(this)->takeQueued();
  }

  asio::awaitable<bool> WaitFor(std::chrono::nanoseconds duration) override {
    if (ClientGone()) co_return false;
    // The socket was just emptied, so the next end of input wakes the watch.
    startWatch();
    asio::steady_timer timer(sock_.get_executor(), duration);
    waiters_.push_back(&timer);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(waiters_, &timer);
    co_return !ec && !gone_;
  }

  // ResponseWriter
  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    if (status < 100 || status > 999) throw std::invalid_argument("http: invalid status code " + std::to_string(status));
    wroteHeader_ = true;
    status_ = status;
    bodyAllowed_ = !(status < 200 || status == 204 || status == 304);
  }

  asio::awaitable<error_code> Write(std::string_view bytes) override {
    if (!wroteHeader_) WriteHeader(200);
    if (writeError_) co_return writeError_;
    if (!bodyAllowed_) co_return bodyNotAllowed();
    if (bytes.empty()) co_return error_code{};
    if (!headSent_) {
      if (buffered_ + bytes.size() <= kResponseBuffer) {
        if (out_ == nullptr) out_ = BlockPool::Acquire();
        std::memcpy(out_ + buffered_, bytes.data(), bytes.size());
        buffered_ += bytes.size();
        co_return error_code{};
      }
      chooseFraming();
      co_return co_await sendHead(bytes);
    }
    co_return co_await sendBody(bytes);
  }

 private:
  enum class Outcome { kNext, kClose, kCloseLingering };
  enum class Framing { kLength, kChunked, kUntilClose };

  asio::awaitable<Outcome> serveOne() {
    req_.Reset();
    in_.shrink();
    parser_.emplace(req_);
    task::SetState(task_, in_.size() > 0 ? task::State::kReading : task::State::kIdle);
    // The request line and header block; the parser takes the request line as soon as it is whole.
    std::size_t headerBytes = 0;  // empty lines before the request line count too
    bool lineStarted = false;
    for (;;) {
      if (!lineStarted) lineStarted = skipEmptyLines(headerBytes);
      if (lineStarted && in_.size() > 0) {
        error_code pe;
        std::size_t n = parser_->put(asio::buffer(in_.data(), in_.size()), pe);
        if (pe == beasthttp::error::bad_version) {
          switch (versionOfRequestLine()) {
            case VersionLine::kOtherMajor:
              co_return co_await answerError(505, "505 HTTP Version Not Supported: unsupported protocol version");
            case VersionLine::kLaterMinor:
              continue;  // read as HTTP/1.1, which it must be compatible with
            case VersionLine::kIncomplete:
              n = 0;
              pe = beasthttp::error::need_more;
              break;
            case VersionLine::kMalformed:
              break;
          }
        }
        in_.consume(n);
        headerBytes += n;
        if (!pe) {
          if (headerBytes > kHeaderLimit) co_return co_await answerError(431, "431 Request Header Fields Too Large");
          break;
        }
        if (pe != beasthttp::error::need_more) co_return co_await answerError(400, "400 Bad Request");
      }
      if (headerBytes + in_.size() >= kHeaderLimit) {
        // Whatever still comes, the block can no longer end within the limit.
        co_return co_await answerError(431, "431 Request Header Fields Too Large");
      }
      ReadMode mode = headerBytes + in_.size() > 0 ? ReadMode::kRest : ReadMode::kNext;
      if (error_code re = co_await readMore(mode)) co_return Outcome::kClose;
      task::SetState(task_, task::State::kReading);
    }
    if (std::optional<Refusal> refused = checkRequest()) co_return co_await answerError(refused->status, refused->body);
    parser_->eager(true);  // the body: as far as the input and the reader's buffer go

    req_.peerAddr.assign(peer_);
    req_.remoteAddr.assign(peer_);
    req_.transport = this;
    req_.task = &task_;
    if (parser_->chunked()) req_.contentLength = -1;
    else req_.contentLength = static_cast<std::int64_t>(parser_->content_length().value_or(0));
    bodyDone_ = parser_->is_done();
    bodyError_ = {};
    bodyMalformed_ = false;
    gone_ = false;
    // HTTP/1.0 knows no transfer codings: the framing of such a message is not to be trusted, so
    // the connection ends after it.
    keepAlive_ = parser_->keep_alive() && !(req_.versionMinor == 0 && parser_->transferEncodings > 0);
    task::SetRequest(task_, req_.method, req_.target);
    if (req_.rawQuery.find(';') != std::string::npos) {
      DiagLine("http: the query of a request from " + peer_ +
               " contains a semicolon, which is no longer taken as a separator of query parameters");
    }

    resetResponse();
    if (req_.method == "OPTIONS" && req_.target == "*") {
      header_.Set("Content-Length", "0");
      WriteHeader(200);
    } else {
      task::SetState(task_, task::State::kHandling);
      static const std::string* const kRequestSpan = task::InternName("request");
      bool failed = false;
      std::string failure;
      try {
        task::EnterStage(&task_, kRequestSpan);
        co_await handler_(*this, req_);
      } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
      } catch (...) {
        failed = true;
        failure = "unknown exception";
      }
      task::LeaveStage(&task_, kRequestSpan);
      task_.depth.store(0, std::memory_order_relaxed);
      stopWatch();
      if (failed) {
        reportFailure(failure);
        co_return Outcome::kClose;
      }
    }
    task::SetState(task_, task::State::kWriting);
    if (!bodyDone_) co_await finishBody();  // its frame holds a read block: only when a body is left
    if (bodyMalformed_ && !headSent_) co_return co_await answerError(400, "400 Bad Request");
    const bool finished = co_await finishResponse();
    releaseResponseBuffer();
    if (!finished) co_return Outcome::kClose;
    task::ClearRequest(task_);
    // A body left unread may still be arriving: closing at once could reset the answer away.
    if (!bodyDone_) co_return Outcome::kCloseLingering;
    co_return closeAfter_ ? Outcome::kClose : Outcome::kNext;
  }

  // Empty lines before a request line are ignored: clients may send one after a body. True once
  // the request line has begun; false while the input ends in what may still become one.
  bool skipEmptyLines(std::size_t& headerBytes) {
    while (in_.size() > 0) {
      const char* d = in_.data();
      std::size_t n = d[0] == '\n' ? 1 : (d[0] == '\r' && in_.size() >= 2 && d[1] == '\n') ? 2 : 0;
      if (n == 0) return !(d[0] == '\r' && in_.size() == 1);
      in_.consume(n);
      headerBytes += n;
    }
    return false;
  }

  enum class VersionLine { kOtherMajor, kLaterMinor, kMalformed, kIncomplete };
  // What the version of a request line the parser refused is: "HTTP/2.0" is another major
  // version; "HTTP/1.2" is a later 1.x, which is then rewritten in the input as "HTTP/1.1". A line
  // not yet whole is judged once it is, with a fresh parser.
  VersionLine versionOfRequestLine() {
    std::string_view input(in_.data(), in_.size());
    auto eol = input.find('\n');
    if (eol == std::string_view::npos) {
      parser_.emplace(req_);
      req_.Reset();
      return VersionLine::kIncomplete;
    }
    std::string_view line = input.substr(0, eol);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto sp = line.rfind(' ');
    if (sp == std::string_view::npos || std::count(line.begin(), line.end(), ' ') != 2) return VersionLine::kMalformed;
    std::string_view v = line.substr(sp + 1);
    if (!v.starts_with("HTTP/")) return VersionLine::kMalformed;
    v.remove_prefix(5);
    auto dot = v.find('.');
    auto digits = [](std::string_view d) {
      return !d.empty() && d.size() <= 3 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dot == std::string_view::npos || !digits(v.substr(0, dot)) || !digits(v.substr(dot + 1))) {
      return VersionLine::kMalformed;
    }
    if (v.substr(0, dot) != "1") return VersionLine::kOtherMajor;
    if (v.size() != 3 || v[2] <= '1') return VersionLine::kMalformed;
    // The minor digit sits at a known place in our own buffer.
    const_cast<char*>(in_.data())[sp + 1 + 5 + 2] = '1';
    parser_.emplace(req_);
    req_.Reset();
    return VersionLine::kLaterMinor;
  }

  // The requests the server answers itself, before any handler sees them.
  struct Refusal {
    int status;
    std::string_view body;
  };
  std::optional<Refusal> checkRequest() {
    RequestParser& p = *parser_;
    if (req_.versionMajor != 1) {
      return Refusal{505, "505 HTTP Version Not Supported: unsupported protocol version"};
    }
    if (p.hostCount > 1) return Refusal{400, "400 Bad Request: too many Host headers"};
    if (p.hostCount == 0 && req_.versionMinor >= 1) {
      return Refusal{400, "400 Bad Request: missing required Host header"};
    }
    if (p.hostMalformed) return Refusal{400, "400 Bad Request: malformed Host header"};
    if (p.transferEncodings > 0 && p.hasContentLength) {
      // Two framings for one body: a classic way to smuggle a second request past a proxy.
      return Refusal{400, "400 Bad Request: both Transfer-Encoding and Content-Length"};
    }
    if (p.transferEncodings > 0 && !(p.transferEncodings == 1 && p.transferIsChunked)) {
      return Refusal{501, "Unsupported transfer encoding"};
    }
    if (!splitTarget()) return Refusal{400, "400 Bad Request: malformed request target"};
    std::string_view expect = req_.header.Get("Expect");
    expectContinue_ = false;
    if (!expect.empty()) {
      if (!EqualFold(expect, "100-continue")) return Refusal{417, "417 Expectation Failed"};
      expectContinue_ = req_.versionMinor >= 1 && !p.is_done();
    }
    return std::nullopt;
  }

  // Sets rawPath, path and rawQuery from the target: origin form, absolute form, "*", or the
  // authority of CONNECT. False for anything else or a malformed escape in the path.
  bool splitTarget() {
    std::string_view t = req_.target;
    std::string_view pathAndQuery;
    if (t.starts_with('/')) {
      pathAndQuery = t;
    } else if (t == "*") {
      pathAndQuery = t;
    } else if (auto scheme = t.find("://"); scheme != std::string_view::npos && scheme > 0) {
      std::string_view rest = t.substr(scheme + 3);
      auto slash = rest.find_first_of("/?");
      pathAndQuery = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else if (req_.method == "CONNECT") {
      pathAndQuery = {};
    } else {
      return false;
    }
    auto q = pathAndQuery.find('?');
    req_.rawPath.assign(pathAndQuery.substr(0, q));
    if (q != std::string_view::npos) req_.rawQuery.assign(pathAndQuery.substr(q + 1));
    return DecodePath(req_.rawPath, req_.path);
  }

  // Answers a request the server refuses, then closes.
  asio::awaitable<Outcome> answerError(int status, std::string_view body) {
    std::string& h = head_;
    h.clear();
    h.append("HTTP/1.1 ");
    appendNumber(h, status);
    h.push_back(' ');
    h.append(StatusText(status));
    h.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ");
    h.append(DateText());
    h.append("\r\nContent-Length: ");
    appendNumber(h, static_cast<long long>(body.size()));
    h.append("\r\n\r\n");
    h.append(body);
    if (co_await writeAll(std::array{asio::const_buffer(h.data(), h.size())})) co_return Outcome::kClose;
    co_return Outcome::kCloseLingering;
  }

  // Reads away what is left of the body, up to a bound; beyond it the connection closes. Only
  // called while the body is not done.
  asio::awaitable<void> finishBody() {
    if (expectContinue_ || bodyError_) {
      // The client waits for our word before it sends the body, or the body is broken.
      closeAfter_ = true;
      co_return;
    }
    std::size_t drained = 0;
    std::array<char, 4096> sink;
    while (!bodyDone_ && drained <= kDrainLimit) {
      error_code ec;
      std::size_t n = co_await ReadBody(sink, ec);
      drained += n;
      if (ec && ec != asio::error::eof) break;
    }
    if (!bodyDone_) closeAfter_ = true;
  }

  void releaseResponseBuffer() {
    if (out_ != nullptr) BlockPool::Free(out_);
    out_ = nullptr;
  }

  void resetResponse() {
    header_.Clear();
    clearText(head_);
    status_ = 0;
    wroteHeader_ = false;
    headSent_ = false;
    bodyAllowed_ = true;
    buffered_ = 0;
    declared_ = -1;
    sent_ = 0;
    writeError_ = {};
    closeAfter_ = !keepAlive_;
    framing_ = Framing::kLength;
  }

  bool isHead() const { return req_.method == "HEAD"; }

  // A handler's own Content-Length, if it set a valid one.
  void readDeclaredLength() {
    std::string_view v = header_.Get("Content-Length");
    if (v.empty()) return;
    long long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size() && n >= 0) declared_ = n;
  }

  // Once the body outgrows the buffer: the handler's length, chunks, or the end of the connection.
  // A HEAD answer says what the same GET would, and sends no body.
  void chooseFraming() {
    readDeclaredLength();
    if (declared_ >= 0) framing_ = Framing::kLength;
    else if (req_.versionMinor >= 1) framing_ = Framing::kChunked;
    else {
      framing_ = Framing::kUntilClose;
      closeAfter_ = true;
    }
  }

  asio::awaitable<bool> finishResponse() {
    if (!wroteHeader_) WriteHeader(200);
    if (!headSent_) {
      readDeclaredLength();
      framing_ = Framing::kLength;
      if (declared_ < 0 || (!isHead() && declared_ != static_cast<long long>(buffered_))) {
        declared_ = static_cast<long long>(buffered_);
      }
      error_code ec = co_await sendHead({});
      co_return !ec;
    }
    if (writeError_) co_return false;
    if (framing_ == Framing::kChunked && !isHead()) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      if (co_await writeAll(std::array{asio::const_buffer(kLast.data(), kLast.size())})) co_return false;
    } else if (framing_ == Framing::kLength && !isHead() && bodyAllowed_ && sent_ != declared_) {
      co_return false;  // shorter than declared: the client can only tell by the close
    }
    co_return true;
  }

  // Sends the head, the buffered bytes and more (framed as chosen) in one write.
  asio::awaitable<error_code> sendHead(std::string_view more) {
    buildHead();
    headSent_ = true;
    std::string_view buffered(out_, buffered_);
    if (isHead() || !bodyAllowed_) {
      co_return co_await writeAll(std::array{asio::const_buffer(head_.data(), head_.size())});
    }
    if (framing_ == Framing::kChunked) {
      std::size_t total = buffered.size() + more.size();
      char line[24];
      std::size_t len = chunkLine(line, total);
      co_return co_await writeAll(std::array{asio::const_buffer(head_.data(), head_.size()),
                                             asio::const_buffer(line, len), asio::buffer(buffered),
                                             asio::buffer(more), asio::const_buffer("\r\n", 2)});
    }
    std::size_t fit = more.size();
    if (framing_ == Framing::kLength) {
      long long room = declared_ - static_cast<long long>(buffered.size());
      if (room < 0) room = 0;
      fit = std::min<std::size_t>(fit, static_cast<std::size_t>(room));
      if (buffered.size() > static_cast<std::size_t>(declared_)) buffered = buffered.substr(0, static_cast<std::size_t>(declared_));
    }
    sent_ = static_cast<long long>(buffered.size() + fit);
    error_code ec = co_await writeAll(std::array{asio::const_buffer(head_.data(), head_.size()), asio::buffer(buffered),
                                                 asio::buffer(more.substr(0, fit))});
    if (!ec && fit < more.size()) ec = tooLong();
    co_return ec;
  }

  asio::awaitable<error_code> sendBody(std::string_view bytes) {
    if (isHead()) co_return error_code{};
    switch (framing_) {
      case Framing::kChunked: {
        char line[24];
        std::size_t len = chunkLine(line, bytes.size());
        co_return co_await writeAll(
            std::array{asio::const_buffer(line, len), asio::buffer(bytes), asio::const_buffer("\r\n", 2)});
      }
      case Framing::kLength: {
        long long room = declared_ - sent_;
        std::size_t fit = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(std::max(room, 0LL)));
        sent_ += static_cast<long long>(fit);
        if (fit > 0) {
          if (error_code ec = co_await writeAll(std::array{asio::buffer(bytes.substr(0, fit))})) co_return ec;
        }
        co_return fit < bytes.size() ? tooLong() : error_code{};
      }
      case Framing::kUntilClose:
        co_return co_await writeAll(std::array{asio::buffer(bytes)});
    }
    co_return error_code{};
  }

  static std::size_t chunkLine(char* out, std::size_t size) {
    auto r = std::to_chars(out, out + 16, size, 16);
    r.ptr[0] = '\r';
    r.ptr[1] = '\n';
    return static_cast<std::size_t>(r.ptr + 2 - out);
  }

  static void appendNumber(std::string& s, long long n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    s.append(buf, r.ptr);
  }

  // The bytes a header value must not carry into the head.
  static bool isLineBreakOrNul(char c) { return c == '\r' || c == '\n' || c == '\0'; }

  // Whether a CR, LF or NUL is in v, eight bytes at a step: a word holds a zero byte exactly when
  // (w - 0x01..01) & ~w & 0x80..80 is not zero, and XOR turns the sought bytes into zeros.
  static bool hasLineBreakOrNul(std::string_view v) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    auto zeroByte = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
    std::size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, v.data() + i, 8);
      if (zeroByte(w) | zeroByte(w ^ (kOnes * '\r')) | zeroByte(w ^ (kOnes * '\n'))) return true;
    }
    return std::any_of(v.begin() + static_cast<std::ptrdiff_t>(i), v.end(), isLineBreakOrNul);
  }

  // A response field name: visible ASCII other than ":".
  static constexpr auto kNameChars = [] {
    std::array<bool, 256> ok{};
    for (int c = '!'; c < 0x7f; ++c) ok[static_cast<std::size_t>(c)] = c != ':';
    return ok;
  }();
  static bool validName(std::string_view n) {
    return !n.empty() && std::all_of(n.begin(), n.end(), [](unsigned char c) { return kNameChars[c]; });
  }

  // Framing and connection fields are the server's own: a handler's are dropped (a "Connection:
  // close" of its own still closes). The head is written into head_, which keeps its capacity.
  enum class Special { kNone, kDropped, kConnection, kDate };
  static Special specialField(std::string_view name) {
    switch (name.size()) {
      case 4: return EqualFold(name, "Date") ? Special::kDate : Special::kNone;
      case 10: return EqualFold(name, "Connection") ? Special::kConnection : Special::kNone;
      case 14: return EqualFold(name, "Content-Length") ? Special::kDropped : Special::kNone;
      case 17: return EqualFold(name, "Transfer-Encoding") ? Special::kDropped : Special::kNone;
      default: return Special::kNone;
    }
  }

  void buildHead() {
    static constexpr std::string_view kStatusStart = "HTTP/1.1 ";
    static constexpr std::string_view kDate = "Date: ";
    static constexpr std::string_view kLength = "Content-Length: ";
    static constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
    static constexpr std::string_view kClose = "Connection: close\r\n";
    static constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
    std::string_view reason = StatusText(status_);
    std::string_view date = DateText();
    // Room for the longest head these fields can make; the text is then cut to what was written.
    std::size_t bound = kStatusStart.size() + 24 + reason.size() + 2 + kDate.size() + date.size() + 2 +
                        kLength.size() + 24 + kChunked.size() + kKeepAlive.size() + 2;
    for (const auto& f : header_.Fields()) bound += f.name.size() + f.value.size() + 4;
    std::string& h = head_;
    h.resize(bound);
    char* out = h.data();
    auto put = [&out](std::string_view t) {
      std::memcpy(out, t.data(), t.size());
      out += t.size();
    };
    auto putNumber = [&out](long long n) { out = std::to_chars(out, out + 24, n).ptr; };
    put(kStatusStart);
    putNumber(status_);
    *out++ = ' ';
    put(reason);
    put("\r\n");
    bool hasDate = false;
    for (const auto& f : header_.Fields()) {
      if (!validName(f.name)) continue;
      Special kind = specialField(f.name);
      if (kind == Special::kDropped) continue;
      if (kind == Special::kConnection) {
        if (EqualFold(f.value, "close")) closeAfter_ = true;
        continue;
      }
      if (kind == Special::kDate) hasDate = true;
      put(f.name);
      put(": ");
      // Header values must not break the head: line breaks and NULs become blanks.
      char* value = out;
      put(f.value);
      if (hasLineBreakOrNul(f.value)) {
        std::replace_if(value, out, isLineBreakOrNul, ' ');
      }
      put("\r\n");
    }
    if (!hasDate) {
      put(kDate);
      put(date);
      put("\r\n");
    }
    if (framing_ == Framing::kLength && declared_ >= 0 && bodyAllowed_) {
      put(kLength);
      putNumber(declared_);
      put("\r\n");
    } else if (framing_ == Framing::kChunked && bodyAllowed_) {
      put(kChunked);
    }
    if (closeAfter_) put(kClose);
    else if (req_.versionMinor == 0) put(kKeepAlive);
    put("\r\n");
    h.resize(static_cast<std::size_t>(out - h.data()));
  }

  // Writes every buffer: straight away while the socket takes it, then by waiting.
  template <std::size_t N>
  asio::awaitable<error_code> writeAll(std::array<asio::const_buffer, N> bufs) {
    if (writeError_) co_return writeError_;
    std::size_t total = asio::buffer_size(bufs);
    error_code ec;
    std::size_t n = sock_.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = 0;
    }
    if (!ec && n < total) {
      // Skip what went out and wait for the socket to take the rest.
      std::size_t first = 0;
      while (first < N && n >= bufs[first].size()) n -= bufs[first++].size();
      std::array<asio::const_buffer, N> rest;
      std::size_t count = 0;
      for (std::size_t i = first; i < N; ++i) rest[count++] = bufs[i];
      rest[0] += n;
      co_await asio::async_write(sock_, std::span(rest.data(), count), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      writeError_ = ec;
      markGone();
    }
    co_return ec;
  }

  // Reads what the socket has into the input buffer, waiting when it has nothing. A read for the
  // next request waits on the registration the socket already has, without a failing try, when
  // the last read left nothing queued; so a request costs neither a failing read nor a change of
  // the poll set. The input takes a block only once bytes are there: a connection waiting for its
  // next request holds none.
  asio::awaitable<error_code> readMore(ReadMode mode) {
    in_.releaseIfEmpty();
    error_code ec;
    co_await reader_.ReadSome(in_, mode, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  // Half-closes and reads away what the client still sends, for a moment, so that our last
  // answer is not lost to a reset.
  asio::awaitable<void> lingerClose() {
    using namespace asio::experimental::awaitable_operators;
    error_code ec;
    sock_.shutdown(Socket::shutdown_send, ec);
    if (ec) co_return;
    auto drain = [this]() -> asio::awaitable<void> {
      for (;;) {
        in_.consume(in_.size());
        // Tried first: the client's end or reset may already wait behind what it sent.
        if (co_await readMore(ReadMode::kRest)) co_return;
      }
    };
    asio::steady_timer timer(sock_.get_executor(), kLingerTime);
    co_await (drain() || timer.async_wait(asio::use_awaitable));
  }

  // Takes what the socket holds into the input buffer, without waiting: the next pipelined
  // requests, which wait there for their turn. False when the client has gone.
  bool takeQueued() {
    for (;;) {
      std::span<char> room = in_.prepare();
      if (room.empty()) return true;  // full: the rest stays in the socket
      ssize_t n = ::recv(sock_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
      if (n > 0) {
        in_.commit(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        in_.releaseIfEmpty();
        return true;
      }
      markGone();
      return false;
    }
  }

  void markGone() {
    gone_ = true;
    for (asio::steady_timer* t : waiters_) t->cancel();
  }

  // A wait on the socket for the client's end while the handler runs. What arrives meanwhile is
  // taken into the input buffer, so that each wake finds the socket empty again; once that buffer
  // is full the watch ends, since the socket would then stay readable.
  struct Watch {
    Connection* conn;
  };
  void startWatch() {
    if (watch_ || gone_ || !bodyDone_ || in_.full()) return;
    watch_ = std::make_shared<Watch>(Watch{this});
    sock_.async_wait(Socket::wait_read, [w = watch_](error_code ec) {
      Connection* c = w->conn;
      if (c == nullptr) return;
      c->watch_.reset();
      if (!ec && c->takeQueued()) c->startWatch();
    });
  }
  void stopWatch() {
    if (!watch_) return;
    watch_->conn = nullptr;
    watch_.reset();
    error_code ec;
    sock_.cancel(ec);
  }

  void reportFailure(std::string_view what) { DiagFailure("serving " + peer_, what); }

  Socket& sock_;
  SocketReader<Socket> reader_;
  const Handler& handler_;
  std::string peer_;
  task::Task task_;
  InputBuffer in_;
  Request req_;
  std::optional<RequestParser> parser_;
  bool bodyDone_ = true;
  error_code bodyError_;
  bool expectContinue_ = false;
  bool keepAlive_ = true;
  bool gone_ = false;
  bool bodyMalformed_ = false;
  std::shared_ptr<Watch> watch_;
  std::vector<asio::steady_timer*> waiters_;

  // The response in hand.
  Headers header_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool bodyAllowed_ = true;
  bool closeAfter_ = false;
  Framing framing_ = Framing::kLength;
  long long declared_ = -1;
  long long sent_ = 0;
  error_code writeError_;
  std::size_t buffered_ = 0;
  char* out_ = nullptr;  // the response buffer, a pool block while a response is in hand
  std::string head_;
};

}  // namespace http::detail
