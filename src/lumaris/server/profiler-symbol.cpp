#include <lumaris/server/profiler-symbol.h>

#include <boost/asio/error.hpp>

#include <array>
#include <optional>
#include <span>
#include <utility>

#include <lumaris/prof/symbols.h>
#include <lumaris/stack/stack.h>
#include <lumaris/strings/hex.h>

namespace server {

namespace {

// No address text is longer (64 binary digits with a prefix and separators); a longer word
// cannot parse, so only its length is tracked.
constexpr std::size_t kLongestWord = 256;
constexpr std::size_t kReadChunk = 4096;

// Where the addresses come from: the body of a POST, the raw query for every other method. Both
// are taken a piece at a time, so that the answer to one piece goes out before the next is read.
class AddressInput {
 public:
  explicit AddressInput(http::Request& r)
      : request_(r),
        fromBody_(r.method == "POST"),
        query_(fromBody_ ? std::string_view() : r.rawQuery) {}

  bool FromBody() const { return fromBody_; }

  // The next piece; ec is boost::asio::error::eof once the input has ended, or a failed read.
  boost::asio::awaitable<std::string_view> Next(boost::system::error_code& ec) {
    if (fromBody_) {
      const std::size_t n = co_await request_.ReadBody(std::span<char>(buffer_), ec);
      co_return std::string_view(buffer_.data(), n);
    }
    const std::string_view piece = query_.substr(0, kReadChunk);
    query_.remove_prefix(piece.size());
    if (query_.empty()) ec = boost::asio::error::eof;
    co_return piece;
  }

 private:
  http::Request& request_;
  bool fromBody_;
  std::string_view query_;  // what is left of it
  std::array<char, kReadChunk> buffer_;
};

}  // namespace

SymbolLookup::SymbolLookup(Resolver resolve, std::size_t longestAnswer)
    : resolve_(resolve ? std::move(resolve) : Resolver(prof::FunctionName)),
      longestAnswer_(longestAnswer),
      out_("num_symbols: 1\n") {}

std::size_t SymbolLookup::Feed(std::string_view bytes) {
  const std::size_t size = bytes.size();
  while (!bytes.empty() && out_.size() < kPiece) {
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
    if (plus == std::string_view::npos) return size;
    bytes.remove_prefix(plus + 1);
    if (!overlong_) word(pending_);
    pending_.clear();
    overlong_ = false;
  }
  return size - bytes.size();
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
  AddressInput input(r);
  std::string failure;
  bool gone = false;  // the client stopped reading the answer
  for (;;) {
    boost::system::error_code ec;
    std::string_view piece = co_await input.Next(ec);
    const bool nothing = piece.empty();
    // What is made goes out a piece at a time before more is read: a client that does not read
    // holds up the look-up, never memory.
    do {
      piece.remove_prefix(lookup.Feed(piece));
      if (const std::string made = lookup.Take(); !made.empty() && co_await w.Write(made))
        gone = true;
    } while (!piece.empty() && !gone);
    if (gone) break;
    if (ec == boost::asio::error::eof) break;
    if (ec) {
      failure = ec.message();
      break;
    }
    if (nothing) break;  // a reader that reports neither data nor an end has nothing more
    if (lookup.Full()) {
      // Only a body has a rest that is left unread; a query was taken whole with the request.
      if (input.FromBody()) failure = "answer too long, the rest of the request was not read";
      break;
    }
  }
  keep.reset();
  if (!gone) co_await w.Write(lookup.Finish(failure));
}

}  // namespace server
