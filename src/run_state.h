// The run's state: built once at start-up from the command line, the identity and the settings,
// and handed to the stages that read it.
#pragma once

#include <string>
#include <vector>
#include "platform/flags.h"
#include "settings.h"

namespace crashreport {

// The program's options, as the command line set them.
struct RunOptions {
  std::string buildVersion = "0";
  bool isAutomationTest = false;
  std::string appName = "0";       // accepted, unused
  std::string crashGuid = "0";     // accepted, unused
  std::string debugSymbols = "0";  // accepted, unused
  bool isUnattended = false;
  bool isNullRhi = false;

  bool operator==(const RunOptions&) const = default;
};

// Defines the program's seven options on `flags`, each stored in its member of `options`.
void DefineFlags(platform::FlagSet& flags, RunOptions& options);

struct RunState : RunOptions {
  // Identity, from platform::UserName and platform::MachineName; empty when unknown.
  std::string username;
  std::string hostname;
  // 16 lowercase hex digits that tell this run's staging folders and outbox claims apart.
  std::string run_id;
  // Repository root, webhook URLs and HTTP time limit.
  Settings settings;
};

// Where crashreport.ini is looked for, in order: beside the program's path as started (when it
// names a folder), beside its real path, then in the system's settings folder (/etc on Linux).
// The first that exists is read.
std::vector<std::string> IniCandidates();

// crashreport.ini beside the executable.
std::string IniPath();

// The settings as a run takes them: the built-in defaults, IniPath()'s file, then the
// environment. Each problem met (a bad line of the file, a bad variable) is added to `problems`.
Settings LoadRunSettings(std::vector<std::string>& problems);

// 16 hex digits from the system's random source; from the clock if that fails, which is unique
// enough to tell one run's staging folders and claims apart.
std::string MakeRunId();

// Sets the identity from USERNAME and COMPUTERNAME, and a fresh run id.
void SetIdentity(RunState& run);

}  // namespace crashreport
