// Stand-ins for the schedulers' commands that `crashreport --schedule` starts (systemctl,
// crontab): shell scripts in a folder that becomes the program's whole search path. Each
// records its arguments; the crontab and the enabled timers are kept as files, so that a second
// run sees what the first one left.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace harness {

class StandInScheduler {
 public:
  enum class Kind {
    systemd,  // a user manager answers (systemctl --user), and crontab is there too
    cron,     // crontab only
    none,     // neither
  };
  explicit StandInScheduler(Kind kind);

  // PATH = the stand-ins' folder alone; XDG_CONFIG_HOME = a folder of the stand-ins' own, where
  // the systemd units are written; the variable the stand-ins keep their state by.
  EnvChanges Env() const;

  // The calls made so far, one line each: "crontab -l", "systemctl --user daemon-reload".
  std::vector<std::string> Calls() const;
  void ForgetCalls() const;
  // The crontab as last installed; "" when none.
  std::string Crontab() const;
  void SetCrontab(const std::string& text) const;
  // Where the systemd user units go.
  std::string UnitFolder() const { return dir_ / "config/systemd/user"; }

 private:
  TempDir dir_;
};

}  // namespace harness
