// Stock stages, in the direct form (Stage), and the status-recording wrapper.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <lumaris/http/handler.h>

namespace http {

// Takes the client address from True-Client-IP, X-Real-IP or X-Forwarded-For (cut before its
// first ", "), but only when the connection's peer is a trusted proxy address (loopback,
// private and unique-local ranges, link-local, and their IPv4-mapped forms).
Stage RealIP();
// Answers GET and HEAD of path (letter case ignored) with 200, "text/plain" and ".".
Stage Heartbeat(std::string path);
// Refuses with 415 a request body whose content type is not one of types.
Stage AllowContentType(std::vector<std::string> types);
// Removes the request's cache validators and sets the four no-cache response headers.
Stage NoCache();

// Whether peerAddr ("host:port", "[v6]:port" or a bare address) is one the real-IP stage
// trusts to name the client: loopback, 10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7,
// fe80::/10, and the IPv4 ones also in their IPv4-mapped IPv6 form.
bool TrustedProxyAddress(std::string_view peerAddr);
// The client address the forwarding headers name, by the real-IP stage's rule; empty when none.
std::string_view ForwardedClientAddress(const Headers& h);
// The Unix epoch in RFC 1123 form in the process's local zone as it is now
// ("Thu, 01 Jan 1970 00:00:00 UTC" in a UTC zone).
std::string EpochInLocalZone();
// The "Expires" value of the no-cache stage: EpochInLocalZone() taken once at start.
const std::string& EpochExpires();

// Records the first status written through it; a body write without a head records 200.
class StatusRecorder final : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override;
  int Status() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
  bool wroteHeader_ = false;
};

}  // namespace http
