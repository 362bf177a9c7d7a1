// The reading of HTTP/1.x requests off one connection's input, with no socket in it: the
// connection puts the bytes it receives into the input, and the reader says what it found there:
// too little yet, a request head ready, a request the server refuses itself, or body bytes.
// Internal to lib/http: it brings in Boost.Beast's parser.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <lumaris/http/common-head.h>
#include <lumaris/http/input-buffer.h>
#include <lumaris/http/request.h>

namespace http::detail {

namespace beasthttp = boost::beast::http;

// What the reader judges a head by beyond its fields' list.
struct HeadFacts {
  int hostCount = 0;
  bool hostMalformed = false;
  int transferEncodings = 0;
  bool transferIsChunked = false;
  bool hasContentLength = false;

  void NoteHost(std::string_view value);
};

// How the body of a head that was read is framed, and whether the connection goes on after it.
struct BodyFraming {
  bool bodyDone = true;  // no body, or none left to read
  bool chunked = false;
  std::uint64_t length = 0;
  bool keepAlive = true;
};

// Beast's request parser with the fields going straight into our Request and the body copied
// into whatever buffer the reader offers. It reads every head the common reading does not take.
class RequestParser final : public beasthttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& r);

  // Where the next body bytes go; copied() counts the bytes copied there since.
  void setDestination(std::span<char> d) {
    dest_ = d;
    copied_ = 0;
  }
  std::size_t copied() const { return copied_; }

  HeadFacts facts;
  bool headerDone = false;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(beasthttp::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(beasthttp::field f, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override;

  std::size_t take(string_view body, error_code& ec);

  Request& req_;
  std::span<char> dest_;
  std::size_t copied_ = 0;
};

// A request the server answers itself, with the text of its answer; the connection ends after it.
struct Refusal {
  int status;
  std::string_view body;
};

// Reads one request after another into the connection's Request.
class RequestReader {
 public:
  // What the input held of a request head.
  enum class Head { kIncomplete, kReady, kRefused };
  // What the input held of a request body.
  enum class Body { kIncomplete, kBytes, kEnd, kMalformed };
  struct BodyPart {
    std::size_t size = 0;  // the bytes copied, kBytes (and kMalformed: those before the fault)
    Body state = Body::kIncomplete;
    boost::system::error_code error;  // kMalformed: the parser's
  };

  explicit RequestReader(Request& request) : req_(request) {}
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Received bytes go here; so do the next requests that arrive while one is served.
  InputBuffer& Input() { return in_; }

  // Begins the next request: empties the Request and forgets the last parse.
  void Start();
  // Parses what the input holds of the request line and header block. kReady: the Request holds
  // the head, its target split and its body's length; kRefused: Refused() is the answer.
  Head ReadHead();
  const Refusal& Refused() const { return refusal_; }
  // Whether the input held any of the next request (empty lines before it count).
  bool Begun() const { return headerBytes_ + in_.size() > 0; }

  // What the head said, once kReady.
  bool KeepAlive() const { return keepAlive_; }
  bool ExpectsContinue() const { return expectContinue_; }

  // Copies the body bytes the input holds into dest, as far as it goes.
  BodyPart ReadBody(std::span<char> dest);
  // Whether the body has all been read (true between requests). A body that broke its framing
  // never is.
  bool BodyDone() const { return bodyDone_; }

 private:
  Head refuse(int status, std::string_view body);
  bool skipEmptyLines();
  void mendLaterMinor();
  bool takeCommonHead(HeadFacts& facts, BodyFraming& framing);
  RequestParser& parser();
  Head acceptHead(const HeadFacts& facts, const BodyFraming& framing);
  bool splitTarget();

  Request& req_;
  InputBuffer in_;
  std::optional<RequestParser> parser_;
  Refusal refusal_{0, {}};
  std::size_t headerBytes_ = 0;  // of the head so far, empty lines before the request line too
  bool lineStarted_ = false;
  std::size_t lineScanned_ = 0;  // how far the search for the end of the request line went
  bool lineSeen_ = false;        // the request line is whole and its version was looked at
  // The head is not one the common reading takes, or Beast's parser took part of it: the
  // parser reads the rest.
  bool parserReads_ = false;
  bool keepAlive_ = true;
  bool expectContinue_ = false;
  bool bodyDone_ = true;
};

}  // namespace http::detail
