// The run's state: built once at start-up from the command line, the identity and the settings,
// and handed to the stages that read it.
#pragma once

#include <string>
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

}  // namespace crashreport
