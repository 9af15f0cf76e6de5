// The run's state: where its settings come from, its identity and its id.
#include "run_state.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/path.h"
#include "platform/system/system.h"

namespace crashreport {

namespace {
constexpr const char* kIniName = "crashreport.ini";
}  // namespace

std::string IniPath() {
  return platform::path::Join({platform::path::Dir(platform::ExecutablePath()), kIniName});
}

// Each candidate is added only once, so when the started path and the real path share a folder,
// that folder appears a single time, in the first place it was met.
std::vector<std::string> IniCandidates() {
  namespace path = platform::path;
  std::vector<std::string> candidates;
  const auto add = [&candidates](const std::string& file) {
    if (std::find(candidates.begin(), candidates.end(), file) == candidates.end()) {
      candidates.push_back(file);
    }
  };
  // A bare name was found on the PATH: its folder is not the working folder.
  const std::string started = platform::StartedPath();
  // Only a started path with a folder part other than "." is used; a bare name, or one in the
  // working folder, is skipped, and so is one whose absolute form cannot be had.
  if (!started.empty() && path::Dir(started) != "." && path::Base(started) != started) {
    if (platform::Result<std::string> absolute = platform::fs::Absolute(started)) {
      add(path::Join({path::Dir(*absolute), kIniName}));
    }
  }
  add(IniPath());
  if (std::optional<std::string> system = platform::SystemConfigDir()) {
    add(path::Join({*system, kIniName}));
  }
  return candidates;
}

Settings LoadRunSettings(std::vector<std::string>& problems) {
  const std::vector<std::string> candidates = IniCandidates();
  std::string chosen;
  // The first candidate that exists, or whose look-up fails for a reason other than its absence,
  // is chosen; when none is, `chosen` stays empty and LoadSettings reads no file.
  for (const std::string& candidate : candidates) {
    platform::Result<platform::fs::FileInfo> info = platform::fs::Stat(candidate);
    // One that exists, or that cannot be looked at: then reading it says why.
    if (info || info.error().kind != platform::ErrorKind::not_exist) {
      chosen = candidate;
      break;
    }
  }
  Settings settings = LoadSettings(chosen, platform::GetEnv, problems);
  settings.file_read = chosen;
  settings.files_looked_for = candidates;
  // Warnings for misspelled CRASHREPORT_ variables come after any from the file.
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
  // Writes the clock's ticks as 16 lowercase hex digits, most significant first: digit i takes
  // bits 4i to 4i+3 into position 15-i, so ticks 0x1f gives "000000000000001f".
  for (int i = 0; i < 16; ++i) id[15 - i] = kDigits[(ticks >> (4 * i)) & 0xF];
  return id;
}

void SetIdentity(RunState& run) {
  run.username = platform::UserName(platform::GetEnv);
  run.hostname = platform::MachineName(platform::GetEnv);
  run.run_id = MakeRunId();
}

}  // namespace crashreport
