// Arbitrary bytes as a configuration file: decoding ends with a record or a fault message,
// never a crash, a leak or unbounded work.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <lumaris/yaml/yaml.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string port;
  std::string web;
  yaml::Target target = yaml::Target::Record(
      "config.Configuration",
      {
          {"Server", yaml::Target::Record("config.Server", {{"Port", yaml::Target::Text(port)}})},
          {"Paths", yaml::Target::Record("config.Paths", {{"Web", yaml::Target::Text(web)}})},
      });
  error::Result<> decoded = yaml::Decode(std::string_view(reinterpret_cast<const char*>(data), size), target);
  // Every fault is one of the "yaml: " messages.
  if (!decoded && decoded.error().message.rfind("yaml: ", 0) != 0) std::abort();
  return 0;
}
