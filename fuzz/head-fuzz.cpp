// The common head reading against Beast's parser, which reads every head it leaves: where it takes
// a head, the parser must read the same head from the same bytes (the same end, method, target,
// version, fields in order, no body, the same keep-alive); and the request reader must come to the
// same verdict, parts and framing whether the bytes arrive whole (the common reading's way) or
// in two pieces (mostly the parser's), cut at some sixty places across them.
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <lumaris/http/common-head.h>
#include <lumaris/http/request-reader.h>

namespace {

using http::detail::CommonHead;
using http::detail::CommonHeadRead;
using http::detail::RequestParser;
using http::detail::RequestReader;

[[noreturn]] void differ(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr,
               "%s differ:\n--- one\n%.*s\n--- other\n%.*s\n",
               what,
               static_cast<int>(a.size()),
               a.data(),
               static_cast<int>(b.size()),
               b.data());
  std::abort();
}

std::string fieldsOf(const http::Headers& h) {
  std::string out;
  for (const auto& f : h.Fields()) out.append(f.name).append("=").append(f.value).append("\n");
  return out;
}

// What the common reading made of a head it took, and what the parser made of the same bytes.
void compareWithParser(std::string_view input) {
  CommonHead head;
  if (http::detail::ReadCommonHead(input, head) != CommonHeadRead::kTaken) return;
  std::string common = std::string(head.method) + " " + std::string(head.target) + " 1." +
                       std::to_string(head.versionMinor) + " " + std::to_string(head.size) +
                       (head.keepAlive ? " keep-alive" : " close") + "\n";
  for (std::size_t i = 0; i < head.fieldCount; ++i) {
    common += std::string(head.fields[i].name) + "=" + std::string(head.fields[i].value) + "\n";
  }

  http::Request req;
  RequestParser parser(req);
  boost::system::error_code ec;
  std::size_t n = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec || !parser.is_header_done()) differ("verdicts", common, ec.message());
  if (!parser.is_done() || parser.chunked() || parser.content_length() ||
      parser.facts.transferEncodings != 0 || parser.facts.hasContentLength) {
    differ("body framings", common, "a body");
  }
  std::string full = req.method + " " + req.target + " " + std::to_string(req.versionMajor) + "." +
                     std::to_string(req.versionMinor) + " " + std::to_string(n) +
                     (parser.keep_alive() ? " keep-alive" : " close") + "\n" + fieldsOf(req.header);
  if (common != full) differ("heads", common, full);
}

// Puts bytes into the reader's input as a read from the socket would.
void feed(RequestReader& reader, std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> room = reader.Input().prepare();
    if (room.empty()) std::abort();
    std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    reader.Input().commit(n);
    bytes.remove_prefix(n);
  }
}

// Everything the reader says of the head in input, fed as input[0, cut) and then the rest.
std::string readingOf(std::string_view input, std::size_t cut) {
  http::Request req;
  RequestReader reader(req);
  reader.Start();
  feed(reader, input.substr(0, cut));
  RequestReader::Head h = reader.ReadHead();
  feed(reader, input.substr(cut));  // what follows a head ready early waits for the next
  if (h == RequestReader::Head::kIncomplete) h = reader.ReadHead();
  switch (h) {
    case RequestReader::Head::kIncomplete: return "incomplete";
    case RequestReader::Head::kRefused:
      return "refused " + std::to_string(reader.Refused().status) + " " +
             std::string(reader.Refused().body);
    case RequestReader::Head::kReady: break;
  }
  return "ready " + req.method + " " + req.target + " " + req.rawPath + " " + req.path + " " +
         req.rawQuery + " " + std::to_string(req.versionMajor) + "." +
         std::to_string(req.versionMinor) + " length " + std::to_string(req.contentLength) +
         (reader.KeepAlive() ? " keep-alive" : " close") +
         (reader.ExpectsContinue() ? " continue" : "") + (reader.BodyDone() ? " done" : "") +
         " left " + std::to_string(reader.Input().size()) + "\n" + fieldsOf(req.header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  compareWithParser(input);
  std::string whole = readingOf(input, input.size());
  for (std::size_t cut = 0; cut < size; cut += std::max<std::size_t>(1, size / 64)) {
    std::string pieces = readingOf(input, cut);
    // The parser, once a head came cut, waits for its blank line before it judges the rest: a
    // head that breaks off without one is refused when whole and waited on when cut.
    bool later = (whole == "incomplete" && pieces.starts_with("refused")) ||
                 (pieces == "incomplete" && whole.starts_with("refused"));
    if (whole != pieces && !later) differ("readings", whole, pieces);
  }
  return 0;
}
