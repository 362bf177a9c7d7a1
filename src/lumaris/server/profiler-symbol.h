// The symbol look-up: code addresses separated by "+" in, "0x<hex> <function>" lines out.
// The input is parsed as it arrives and the answer written as it is made, so neither is held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <lumaris/http/handler.h>

namespace server {

class SymbolLookup {
 public:
  using Resolver = std::function<std::optional<std::string>(std::uint64_t address)>;

  // Bounds the answer, so that a body of addresses cannot grow it without limit.
  static constexpr std::size_t kLongestAnswer = 16 << 20;

  // resolve names the function that holds an address; by default the running program's.
  explicit SymbolLookup(Resolver resolve = {}, std::size_t longestAnswer = kLongestAnswer);

  // The answer is handed out in pieces of about this size, however much input one piece holds.
  static constexpr std::size_t kPiece = 16 << 10;

  // Takes input, a word of which may span calls, until the answer not yet taken reaches kPiece;
  // returns how many bytes it took (all, unless it stopped there). Once the answer has reached
  // its bound, input is taken and ignored.
  std::size_t Feed(std::string_view bytes);
  // True once the answer has reached its bound.
  bool Full() const { return taken_ + out_.size() >= longestAnswer_; }
  // The answer made so far and not yet taken, so that it can go out while input still comes.
  std::string Take();
  // Ends the input and returns the rest of the answer: "num_symbols: 1\n", a line per known
  // address, and "reading request: <failure>\n" when failure is not empty.
  std::string Finish(std::string_view failure = {});

 private:
  void word(std::string_view text);

  Resolver resolve_;
  std::size_t longestAnswer_;
  std::string out_;
  std::size_t taken_ = 0;  // of the answer, what Take has handed out
  std::string pending_;    // the word read so far, up to kLongestWord bytes
  bool overlong_ = false;
};

// The route: POST reads the body, every other method the raw query.
boost::asio::awaitable<void> serveSymbol(http::ResponseWriter& w, http::Request& r);

}  // namespace server
