// The run's state: where its settings come from, its identity and its id.
#include "run_state.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/path.h"
#include "platform/system/system.h"

namespace crashreport {

std::string IniPath() {
  return platform::path::Join({platform::path::Dir(platform::ExecutablePath()), "crashreport.ini"});
}

Settings LoadRunSettings(std::vector<std::string>& problems) {
  Settings settings = LoadSettings(IniPath(), platform::GetEnv, problems);
  for (std::string& warning : UnknownVariableWarnings(platform::EnvironmentNames())) {
    settings.warnings.push_back(std::move(warning));
  }
  return settings;
}

std::string MakeRunId() {
  if (platform::Result<std::string> random = platform::RandomHex(8)) return *random;
  const auto ticks =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 0; i < 16; ++i) id[15 - i] = kDigits[(ticks >> (4 * i)) & 0xF];
  return id;
}

void SetIdentity(RunState& run) {
  run.username = platform::UserName(platform::GetEnv);
  run.hostname = platform::MachineName(platform::GetEnv);
  run.run_id = MakeRunId();
}

}  // namespace crashreport
