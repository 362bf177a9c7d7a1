#include "src/server/profiler-symbol.h"

#include <boost/asio/error.hpp>

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "lib/prof/symbols.h"
#include "lib/stack/stack.h"
#include "lib/strings/hex.h"

namespace server {

namespace {

// No address text is longer (64 binary digits with a prefix and separators); a longer word
// cannot parse, so only its length is tracked.
constexpr std::size_t kLongestWord = 256;
constexpr std::size_t kReadChunk = 4096;

}  // namespace

SymbolLookup::SymbolLookup(Resolver resolve, std::size_t longestAnswer)
    : resolve_(resolve ? std::move(resolve) : Resolver(prof::FunctionName)),
      longestAnswer_(longestAnswer),
      out_("num_symbols: 1\n") {}

void SymbolLookup::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t plus = bytes.find('+');
    const std::string_view piece = bytes.substr(0, plus);
    if (!overlong_) {
      if (pending_.size() + piece.size() > kLongestWord) {
        overlong_ = true;
        pending_.clear();
      } else {
        pending_.append(piece);
      }
    }
    if (plus == std::string_view::npos) return;
    bytes.remove_prefix(plus + 1);
    if (!overlong_) word(pending_);
    pending_.clear();
    overlong_ = false;
  }
}

std::string SymbolLookup::Take() {
  taken_ += out_.size();
  return std::exchange(out_, {});
}

std::string SymbolLookup::Finish(std::string_view failure) {
  if (!overlong_) word(pending_);
  pending_.clear();
  overlong_ = false;
  std::string out = std::move(out_);
  if (!failure.empty()) {
    out += "reading request: ";
    out += failure;
    out += '\n';
  }
  out_ = "num_symbols: 1\n";
  taken_ = 0;
  return out;
}

void SymbolLookup::word(std::string_view text) {
  if (Full()) return;
  const std::optional<std::uint64_t> address = prof::ParseAddress(text);
  if (!address || *address == 0) return;
  const std::optional<std::string> name = resolve_(*address);
  if (!name) return;
  strings::AppendHexAddress(out_, *address);
  out_ += ' ';
  out_ += *name;
  out_ += '\n';
}

boost::asio::awaitable<void> serveSymbol(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  std::optional<stack::KeepDebugInfo> keep(std::in_place);  // for the look-ups, not the last write
  SymbolLookup lookup;
  std::string failure;
  bool gone = false;  // the client stopped reading the answer
  if (r.method == "POST") {
    std::array<char, kReadChunk> buffer;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await r.ReadBody(std::span<char>(buffer), ec);
      lookup.Feed(std::string_view(buffer.data(), n));
      // What is made goes out before more is read: a client that does not read holds up the
      // look-up, never memory.
      if (const std::string made = lookup.Take(); !made.empty() && co_await w.Write(made)) {
        gone = true;
        break;
      }
      if (ec == boost::asio::error::eof) break;
      if (ec) {
        failure = ec.message();
        break;
      }
      if (n == 0) break;  // a reader that reports neither data nor an end has nothing more
      if (lookup.Full()) {
        failure = "answer too long, the rest of the request was not read";
        break;
      }
    }
  } else {
    lookup.Feed(r.rawQuery);
  }
  keep.reset();
  if (!gone) co_await w.Write(lookup.Finish(failure));
}

}  // namespace server
