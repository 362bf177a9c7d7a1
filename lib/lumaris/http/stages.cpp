#include <lumaris/http/stages.h>

#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <lumaris/http/diag.h>
#include <lumaris/strings/ascii.h>

namespace http {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The host part of "a.b.c.d:port", "[v6]:port", or a bare address.
std::string_view hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    return close == std::string_view::npos ? std::string_view{} : addr.substr(1, close - 1);
  }
  auto colon = addr.find(':');
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos) {
    return addr.substr(0, colon);
  }
  return addr;  // no port, or a bare IPv6 address
}

// The stages below that do nothing after the next one returns are plain functions that hand back
// the next one's awaitable: a coroutine of their own would only add a frame and a resumption to
// every request.
asio::awaitable<void> answered() { co_return; }

asio::awaitable<void> writeBody(ResponseWriter& w, std::string_view body) {
  co_await w.Write(body);
}

bool trustedV4(const unsigned char* a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

}  // namespace

bool TrustedProxyAddress(std::string_view peerAddr) {
  std::string_view host = hostOf(peerAddr);
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return false;
  char text[INET6_ADDRSTRLEN];
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text, bytes) == 1) return trustedV4(bytes);
  if (inet_pton(AF_INET6, text, bytes) != 1) return false;
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMappedPrefix, 12) == 0) return trustedV4(bytes + 12);
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(bytes, kLoopback, 16) == 0) return true;
  if ((bytes[0] & 0xfe) == 0xfc) return true;                      // unique local fc00::/7
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return true;  // link local fe80::/10
  return false;
}

std::string_view ForwardedClientAddress(const Headers& h) {
  std::string_view ip = h.Get("True-Client-IP");
  if (ip.empty()) ip = h.Get("X-Real-IP");
  if (ip.empty()) {
    ip = h.Get("X-Forwarded-For");
    auto cut = ip.find(", ");
    if (cut != std::string_view::npos) ip = ip.substr(0, cut);
  }
  return ip;
}

Stage RealIP() {
  return Stage([](ResponseWriter& w, Request& r, Next next) {
    // Forwarding headers are the client's word; only a proxy in front of us may speak for it.
    // Most requests carry none, so they are looked for before the peer's address is read.
    std::string_view ip = ForwardedClientAddress(r.header);
    if (!ip.empty() && TrustedProxyAddress(r.peerAddr)) r.remoteAddr.assign(ip);
    return next(w, r);
  });
}

Stage Heartbeat(std::string path) {
  return Stage([path = std::move(path)](ResponseWriter& w, Request& r, Next next) {
    if ((r.method == "GET" || r.method == "HEAD") && EqualFold(r.path, path)) {
      w.Header().Set(FixedField("Content-Type: text/plain\r\n"));
      w.WriteHeader(200);
      return writeBody(w, ".");
    }
    return next(w, r);
  });
}

Stage AllowContentType(std::vector<std::string> types) {
  for (auto& t : types) strings::LowerInPlace(t);
  return Stage([types = std::move(types)](ResponseWriter& w, Request& r, Next next) {
    if (r.contentLength == 0) return next(w, r);
    // Trimmed, then cut before ";" with no second trim; the listed types are lower case.
    std::string_view type = trim(r.header.Get("Content-Type"));
    type = type.substr(0, type.find(';'));
    if (std::any_of(
            types.begin(), types.end(), [&](const std::string& t) { return EqualFold(type, t); })) {
      return next(w, r);
    }
    w.WriteHeader(415);
    return answered();
  });
}

std::string EpochInLocalZone() {
  tzset();
  time_t epoch = 0;
  tm t{};
  localtime_r(&epoch, &t);
  char text[kDateRoom];
  return std::string(PutDate(text, t, t.tm_zone != nullptr ? t.tm_zone : "UTC"));
}

namespace {

const std::string kEpochExpires = EpochInLocalZone();

}  // namespace

const std::string& EpochExpires() { return kEpochExpires; }

Stage NoCache() {
  return Stage([](ResponseWriter& w, Request& r, Next next) {
    static constexpr std::string_view kValidators[] = {"ETag",
                                                       "If-Modified-Since",
                                                       "If-Match",
                                                       "If-None-Match",
                                                       "If-Range",
                                                       "If-Unmodified-Since"};
    for (std::string_view name : kValidators) {
      if (!r.header.Get(name).empty()) r.header.Del(name);
    }
    Headers& h = w.Header();
    h.Set("Expires", kEpochExpires);
    h.Set("Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
    h.Set("Pragma", "no-cache");
    h.Set("X-Accel-Expires", "0");
    return next(w, r);
  });
}

void StatusRecorder::WriteHeader(int status) {
  if (wroteHeader_) return;
  status_ = status;
  wroteHeader_ = true;
  inner_.WriteHeader(status);
}

asio::awaitable<boost::system::error_code> StatusRecorder::Write(std::string_view bytes) {
  if (!wroteHeader_) WriteHeader(200);
  return inner_.Write(bytes);
}

}  // namespace http
