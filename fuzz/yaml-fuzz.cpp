// Arbitrary bytes as a configuration file: decoding ends with a record or a fault message,
// never a crash, a leak or unbounded work.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <lumaris/config/config.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  config::Configuration record;
  error::Result<> decoded =
      config::Decode(std::string_view(reinterpret_cast<const char*>(data), size), record);
  // Every fault is one of the "yaml: " messages.
  if (!decoded && decoded.error().message.rfind("yaml: ", 0) != 0) std::abort();
  return 0;
}
