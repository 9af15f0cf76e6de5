// The parts of the process's surroundings that are the same everywhere.
#include "platform/system/system.h"

namespace platform {

// Each byte gives its high nibble, then its low one: 0x9f becomes "9f". An error from RandomBytes
// is returned unchanged.
Result<std::string> RandomHex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  Result<std::string> random = RandomBytes(bytes);
  if (!random) return random.error();
  std::string hex;
  hex.reserve(2 * bytes);
  for (const char c : *random) {
    const auto b = static_cast<unsigned char>(c);
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

std::vector<std::string> EnvironmentNames() {
  std::vector<std::string> names;
  // Names are moved out of the temporary list in the order EnvironmentVariables returns them.
  for (auto& [name, value] : EnvironmentVariables()) names.push_back(std::move(name));
  return names;
}

}  // namespace platform
