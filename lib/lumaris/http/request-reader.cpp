#include <lumaris/http/request-reader.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include <lumaris/http/headers.h>
#include <lumaris/http/url.h>

namespace http::detail {

namespace {

using boost::system::error_code;

// Characters of a host, an IP literal in brackets, and a port.
constexpr auto kHostChars = [] {
  std::array<bool, 256> ok{};
  for (int c = 'a'; c <= 'z'; ++c) ok[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) ok[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) ok[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:[]%")) ok[c] = true;
  return ok;
}();

bool validHost(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return kHostChars[c]; });
}

// What the version of a whole request line is, beyond the 1.0 and 1.1 that the parser takes:
// "HTTP/2.0" is another major version; "HTTP/1.2" a later 1.x, which must be compatible with 1.1.
enum class LineVersion { kOtherMajor, kLaterMinor, kMalformed };

LineVersion versionOf(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto sp = line.rfind(' ');
  if (sp == std::string_view::npos || std::count(line.begin(), line.end(), ' ') != 2)
    return LineVersion::kMalformed;
  std::string_view v = line.substr(sp + 1);
  if (!v.starts_with("HTTP/")) return LineVersion::kMalformed;
  v.remove_prefix(5);
  auto dot = v.find('.');
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 3 &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dot == std::string_view::npos || !digits(v.substr(0, dot)) || !digits(v.substr(dot + 1))) {
    return LineVersion::kMalformed;
  }
  if (v.substr(0, dot) != "1") return LineVersion::kOtherMajor;
  if (v.size() != 3 || v[2] <= '1') return LineVersion::kMalformed;
  return LineVersion::kLaterMinor;
}

// Sets a text of the Request, which keeps its room from the last request: appending to it
// emptied is a copy and a length, where assign's general way weighs every case of overlap first.
// from is never a view of to.
void setText(std::string& to, std::string_view from) {
  to.clear();
  to.append(from);
}

constexpr std::string_view kVersionNotSupported =
    "505 HTTP Version Not Supported: unsupported protocol version";

}  // namespace

void HeadFacts::NoteHost(std::string_view value) {
  ++hostCount;
  if (!validHost(value)) hostMalformed = true;
}

RequestParser::RequestParser(Request& r) : req_(r) {
  // The reader keeps the limit over the whole block; the parser's own count starts anew after
  // the request line, so it is set beyond reach.
  header_limit(static_cast<std::uint32_t>(2 * kHeaderLimit));
  body_limit(boost::none);
}

void RequestParser::on_request_impl(beasthttp::verb, string_view method, string_view target,
                                    int version, error_code&) {
  setText(req_.method, {method.data(), method.size()});
  setText(req_.target, {target.data(), target.size()});
  req_.versionMajor = version / 10;
  req_.versionMinor = version % 10;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = beasthttp::error::bad_version;
}

void RequestParser::on_field_impl(beasthttp::field f, string_view name, string_view value,
                                  error_code&) {
  // Trailer fields of a chunked body are not part of the header section: none is kept.
  if (headerDone) return;
  std::string_view v(value.data(), value.size());
  req_.header.Add(std::string_view(name.data(), name.size()), v);
  if (f == beasthttp::field::host) {
    facts.NoteHost(v);
  } else if (f == beasthttp::field::transfer_encoding) {
    ++facts.transferEncodings;
    facts.transferIsChunked = EqualFold(v, "chunked");
  } else if (f == beasthttp::field::content_length) {
    facts.hasContentLength = true;
  }
}

void RequestParser::on_header_impl(error_code&) { headerDone = true; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return take(body, ec); }

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
  // Control bytes have no place in chunk extensions, quoted or not; a reader that ends lines at
  // LF would frame the body differently.
  if (std::any_of(extensions.begin(), extensions.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
      })) {
    ec = beasthttp::error::bad_chunk_extension;
  }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return take(body, ec);
}

void RequestParser::on_finish_impl(error_code&) {}

std::size_t RequestParser::take(string_view body, error_code& ec) {
  std::size_t n = std::min(body.size(), dest_.size());
  if (n > 0) std::memcpy(dest_.data(), body.data(), n);
  dest_ = dest_.subspan(n);
  copied_ += n;
  if (n < body.size()) ec = beasthttp::error::need_buffer;
  return n;
}

void RequestReader::Start() {
  req_.Reset();
  in_.shrink();
  parser_.reset();
  headerBytes_ = 0;
  lineStarted_ = false;
  lineScanned_ = 0;
  lineSeen_ = false;
  parserReads_ = false;
}

RequestParser& RequestReader::parser() {
  if (!parser_) parser_.emplace(req_);
  return *parser_;
}

RequestReader::Head RequestReader::ReadHead() {
  if (!lineStarted_) lineStarted_ = skipEmptyLines();
  bool whole = false;
  HeadFacts facts;
  BodyFraming framing;
  if (lineStarted_ && in_.size() > 0) {
    whole = !parserReads_ && takeCommonHead(facts, framing);
    if (!whole) {
      // The common reading takes no later 1.x, so the line is mended only for the parser.
      if (!lineSeen_) mendLaterMinor();
      error_code pe;
      std::size_t n = parser().put(boost::asio::buffer(in_.data(), in_.size()), pe);
      if (pe == beasthttp::error::bad_version) {
        std::string_view input(in_.data(), in_.size());
        auto eol = input.find('\n');
        if (eol == std::string_view::npos) {
          // A version the parser refused before the line was whole is judged once it is, by a
          // fresh parser.
          parser_.emplace(req_);
          n = 0;
          pe = beasthttp::error::need_more;
        } else if (versionOf(input.substr(0, eol)) == LineVersion::kOtherMajor) {
          return refuse(505, kVersionNotSupported);
        }
      }
      in_.consume(n);
      headerBytes_ += n;
      // The parser goes on from the part it took; the common reading would start over.
      if (n > 0) parserReads_ = true;
      if (pe && pe != beasthttp::error::need_more) return refuse(400, "400 Bad Request");
      whole = !pe;
      if (whole) {
        RequestParser& p = *parser_;
        facts = p.facts;
        framing = {p.is_done(), p.chunked(), p.content_length().value_or(0), p.keep_alive()};
      }
    }
  }
  // The least the block can come to: what it was, or one byte more than is in hand.
  std::size_t least = whole ? headerBytes_ : headerBytes_ + in_.size() + 1;
  if (least > kHeaderLimit) return refuse(431, "431 Request Header Fields Too Large");
  if (!whole) return Head::kIncomplete;
  return acceptHead(facts, framing);
}

// Reads the head with the common reading when it takes it: the Request gets its parts, facts
// what was seen of them. The head has no body and framing's defaults hold.
bool RequestReader::takeCommonHead(HeadFacts& facts, BodyFraming& framing) {
  // The views last only until the parts are copied; one per thread spares the zeroing of a
  // large array per request.
  thread_local CommonHead h;
  CommonHeadRead read = ReadCommonHead(std::string_view(in_.data(), in_.size()), h);
  if (read != CommonHeadRead::kTaken) {
    parserReads_ = read == CommonHeadRead::kDeclined;
    return false;
  }
  setText(req_.method, h.method);
  setText(req_.target, h.target);
  req_.versionMajor = 1;
  req_.versionMinor = h.versionMinor;
  const std::span fields(h.fields.data(), h.fieldCount);
  req_.header.AddWithin(h.fieldLines, fields);
  for (const Headers::Field& f : fields) {
    if (f.name.size() == 4 && EqualFold(f.name, "Host")) facts.NoteHost(f.value);
  }
  framing.keepAlive = h.keepAlive;
  in_.consume(h.size);
  headerBytes_ += h.size;
  parser_.reset();  // a parser that was put the head's start and took none of it
  return true;
}

RequestReader::Head RequestReader::refuse(int status, std::string_view body) {
  refusal_ = {status, body};
  return Head::kRefused;
}

// Empty lines before a request line are ignored: clients may send one after a body. True once
// the request line has begun; false while the input ends in what may still become one.
bool RequestReader::skipEmptyLines() {
  while (in_.size() > 0) {
    const char* d = in_.data();
    std::size_t n = d[0] == '\n' ? 1 : (d[0] == '\r' && in_.size() >= 2 && d[1] == '\n') ? 2 : 0;
    if (n == 0) return !(d[0] == '\r' && in_.size() == 1);
    in_.consume(n);
    headerBytes_ += n;
  }
  return false;
}

// A later 1.x ("HTTP/1.2") is read as HTTP/1.1: its minor digit is mended in the input before
// the parser, which knows only 1.0 and 1.1, reads the line. The parser takes nothing of the line
// before it is whole, so the input begins with it until then.
void RequestReader::mendLaterMinor() {
  std::string_view input(in_.data(), in_.size());
  auto eol = input.find('\n', lineScanned_);
  if (eol == std::string_view::npos) {
    lineScanned_ = input.size();
    return;
  }
  lineSeen_ = true;
  std::string_view line = input.substr(0, eol);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Most lines end in "HTTP/1.1": only one that ends in "HTTP/1." and a later digit is looked at.
  if (line.size() < 8 || line.back() <= '1' || line.back() > '9' ||
      line.substr(line.size() - 8, 7) != "HTTP/1.") {
    return;
  }
  if (versionOf(line) == LineVersion::kLaterMinor) in_.data()[line.size() - 1] = '1';
}

// The requests the server answers itself, before any handler sees them; the head of the others
// fills the Request.
RequestReader::Head RequestReader::acceptHead(const HeadFacts& facts, const BodyFraming& framing) {
  if (req_.versionMajor != 1) return refuse(505, kVersionNotSupported);
  if (facts.hostCount > 1) return refuse(400, "400 Bad Request: too many Host headers");
  if (facts.hostCount == 0 && req_.versionMinor >= 1)
    return refuse(400, "400 Bad Request: missing required Host header");
  if (facts.hostMalformed) return refuse(400, "400 Bad Request: malformed Host header");
  if (facts.transferEncodings > 0 && facts.hasContentLength) {
    // Two framings for one body: a classic way to smuggle a second request past a proxy.
    return refuse(400, "400 Bad Request: both Transfer-Encoding and Content-Length");
  }
  if (facts.transferEncodings > 0 && !(facts.transferEncodings == 1 && facts.transferIsChunked)) {
    return refuse(501, "Unsupported transfer encoding");
  }
  if (!splitTarget()) return refuse(400, "400 Bad Request: malformed request target");
  std::string_view expect = req_.header.Get("Expect");
  expectContinue_ = false;
  if (!expect.empty()) {
    if (!EqualFold(expect, "100-continue")) return refuse(417, "417 Expectation Failed");
    expectContinue_ = req_.versionMinor >= 1 && !framing.bodyDone;
  }

  if (parser_) parser_->eager(true);  // the body: as far as the input and the reader's buffer go
  if (framing.chunked) req_.contentLength = -1;
  else req_.contentLength = static_cast<std::int64_t>(framing.length);
  bodyDone_ = framing.bodyDone;
  // HTTP/1.0 knows no transfer codings: the framing of such a message is not to be trusted, so
  // the connection ends after it.
  keepAlive_ = framing.keepAlive && !(req_.versionMinor == 0 && facts.transferEncodings > 0);
  in_.shrink();  // the buffer a large head grew is not held while the request is served
  return Head::kReady;
}

// Sets rawPath, path and rawQuery from the target: origin form, absolute form, "*", or the
// authority of CONNECT. False for anything else or a malformed escape in the path.
bool RequestReader::splitTarget() {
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
  setText(req_.rawPath, pathAndQuery.substr(0, q));
  if (q != std::string_view::npos) setText(req_.rawQuery, pathAndQuery.substr(q + 1));
  return DecodePath(req_.rawPath, req_.path);
}

RequestReader::BodyPart RequestReader::ReadBody(std::span<char> dest) {
  if (bodyDone_) return {0, Body::kEnd, {}};  // what follows is the next request's
  parser_->setDestination(dest);
  while (in_.size() > 0) {
    error_code pe;
    std::size_t n = parser_->put(boost::asio::buffer(in_.data(), in_.size()), pe);
    in_.consume(n);
    if (parser_->is_done()) bodyDone_ = true;
    std::size_t got = parser_->copied();
    if (pe && pe != beasthttp::error::need_more && pe != beasthttp::error::need_buffer) {
      return {got, Body::kMalformed, pe};
    }
    if (got > 0) return {got, Body::kBytes, {}};
    if (bodyDone_) return {0, Body::kEnd, {}};
    if (n == 0) break;  // the parser needs more than is in hand
  }
  return {};
}

}  // namespace http::detail
