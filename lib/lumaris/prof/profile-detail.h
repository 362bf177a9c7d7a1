// What the profile encoders and the subtraction share: the look-up of a sample type by name,
// the address each frame is symbolized at, and the symbols of each address found once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <lumaris/prof/profile.h>
#include <lumaris/stack/stack.h>

namespace prof::detail {

// Symbolizes each address once per encoding.
class Symbols {
 public:
  const std::vector<stack::Frame>& frames(std::uintptr_t address) {
    auto it = cache_.find(address);
    if (it == cache_.end()) it = cache_.emplace(address, stack::Symbolize(address)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::uintptr_t, std::vector<stack::Frame>> cache_;
};

// The address a frame is stored and symbolized at: return addresses move onto their call.
inline std::uintptr_t frameAddress(const Profile& p, std::size_t index, std::uintptr_t pc) {
  return p.returnAddresses && index > 0 && pc > 0 ? pc - 1 : pc;
}

// The index of the sample type named type, if the profile has one.
inline std::optional<std::size_t> typeIndex(const Profile& p, std::string_view type) {
  for (std::size_t i = 0; i < p.sampleTypes.size(); ++i)
    if (p.sampleTypes[i].type == type) return i;
  return std::nullopt;
}

}  // namespace prof::detail
