#include <lumaris/zip/encoder.h>

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>
#include <string>

namespace zip {

namespace {

// Large enough that a typical page leaves in one write, small enough to stay in cache.
constexpr std::size_t kOutputSize = 16 * 1024;
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;
// A 512-byte window, and tables that hold the symbols of a whole small body in one block.
constexpr std::size_t kSmallOutputSize = 1024;
constexpr int kSmallWindowBits = 9;
constexpr int kSmallMemLevel = 3;
static_assert(kSmallBody <= std::size_t{1} << kSmallWindowBits);
static_assert(kSmallBody <= std::size_t{1} << (kSmallMemLevel + 6));
// RFC 1952 operating system "unknown".
constexpr int kGzipOsUnknown = 255;

}  // namespace

void CheckLevel(int level) {
  if (level < kMinLevel || level > kMaxLevel) {
    throw std::invalid_argument("compression level " + std::to_string(level) +
                                " is outside 1 to 9");
  }
}

std::string_view EncodingName(Encoding encoding) {
  return encoding == Encoding::kGzip ? "gzip" : "deflate";
}

struct Encoder::State {
  explicit State(std::size_t size) : outputSize(size), output(new unsigned char[size]) {}

  z_stream stream{};
  gz_header gzipHeader{};
  std::size_t outputSize;
  std::unique_ptr<unsigned char[]> output;
  // The last chunk handed out was the whole buffer; the next call starts it over.
  bool outputHandedOut = false;
  // Input or a finish went in since the last reset.
  bool used = false;

  void rewindOutput() {
    stream.next_out = output.get();
    stream.avail_out = static_cast<uInt>(outputSize);
    outputHandedOut = false;
  }
  std::string_view produced() const {
    return {reinterpret_cast<const char*>(output.get()), outputSize - stream.avail_out};
  }
  void setGzipHeader() {
    // Every field that zlib would otherwise take from the build host is fixed here.
    gzipHeader = gz_header{};  // no name, no comment, time 0
    gzipHeader.os = kGzipOsUnknown;
    if (deflateSetHeader(&stream, &gzipHeader) != Z_OK) {
      throw std::logic_error("zlib refused the gzip header");
    }
  }
};

Encoder::Encoder(Encoding encoding, int level, EncoderSize size)
    : encoding_(encoding),
      state_(std::make_unique<State>(size == EncoderSize::kFull ? kOutputSize : kSmallOutputSize)) {
  CheckLevel(level);
  const bool full = size == EncoderSize::kFull;
  const int bits = full ? kWindowBits : kSmallWindowBits;
  // Negative window bits select raw DEFLATE; 16 added selects a gzip wrapper.
  const int windowBits = encoding == Encoding::kGzip ? bits + 16 : -bits;
  const int memLevel = full ? kMemLevel : kSmallMemLevel;
  int rc =
      deflateInit2(&state_->stream, level, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) throw std::logic_error("zlib refused the encoder settings");
  if (encoding == Encoding::kGzip) {
    try {
      state_->setGzipHeader();
    } catch (...) {
      deflateEnd(&state_->stream);
      throw;
    }
  }
  state_->rewindOutput();
}

Encoder::~Encoder() { deflateEnd(&state_->stream); }

std::string_view Encoder::Compress(std::string_view& input) {
  State& s = *state_;
  if (s.outputHandedOut) s.rewindOutput();
  s.used = true;
  while (!input.empty() && s.stream.avail_out != 0) {
    uInt take = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT_MAX));
    s.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    s.stream.avail_in = take;
    int rc = deflate(&s.stream, Z_NO_FLUSH);
    input.remove_prefix(take - s.stream.avail_in);
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::logic_error("zlib stream in a bad state");
  }
  s.stream.next_in = nullptr;
  s.stream.avail_in = 0;
  if (s.stream.avail_out != 0) return {};
  s.outputHandedOut = true;
  return s.produced();
}

std::string_view Encoder::Finish(bool& done) {
  State& s = *state_;
  if (s.outputHandedOut) s.rewindOutput();
  s.used = true;
  s.stream.next_in = nullptr;
  s.stream.avail_in = 0;
  int rc = deflate(&s.stream, Z_FINISH);
  done = rc == Z_STREAM_END;
  if (!done && (rc != Z_OK || s.stream.avail_out != 0)) {
    throw std::logic_error("zlib could not end the stream");
  }
  s.outputHandedOut = true;
  return s.produced();
}

void Encoder::Reset() {
  State& s = *state_;
  if (s.used) {
    if (deflateReset(&s.stream) != Z_OK) throw std::logic_error("zlib could not reset the stream");
    if (encoding_ == Encoding::kGzip) s.setGzipHeader();
    s.used = false;
  }
  s.rewindOutput();
}

std::string Gzip(std::string_view data, int level) {
  Encoder encoder(Encoding::kGzip, level);
  std::string out;
  while (!data.empty()) out += encoder.Compress(data);
  for (bool done = false; !done;) out += encoder.Finish(done);
  return out;
}

}  // namespace zip
