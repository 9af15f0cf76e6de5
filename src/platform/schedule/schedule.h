// The scheduled sender: registering, removing and finding, for the current user, the entry that
// runs `crashreport --send-outbox` at logon and every 15 minutes. The schedulers' commands
// (systemctl, crontab, schtasks) are found on the search path and started without a shell.
//   Windows: a Task Scheduler task (schedule_win.cpp)
//   POSIX:   a systemd user timer where the user's manager runs, else crontab lines
//            (schedule_posix.cpp)
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/schedule/schedule_text.h"

namespace platform::schedule {

enum class Change {
  added,      // there was none
  replaced,   // there was one that differed (the program moved, the settings changed)
  unchanged,  // the same was there already
  removed,    // Uninstall took it out
  absent,     // Uninstall found none
};

// What was done, and to which entry: "systemd user timer crashreport-send-outbox.timer",
// "crontab", "task crashreport-send-outbox-jdoe".
struct Done {
  Change change = Change::unchanged;
  std::string where;
  std::string when = "at logon and every 15 minutes";  // cron's: "at boot and every 15 minutes"
};

// Registers `sender` for the current user, replacing our entry when it differs. Errors: of
// ErrorKind::unsupported when the system has no scheduler this user can use ("no scheduler:
// ..."); otherwise the scheduler's command and what it answered. On Windows the task's
// `env_file` and `user_id` are filled in here.
Result<Done> Install(const Sender& sender);

// Removes the current user's entry; Change::absent when there is none.
Result<Done> Uninstall();

// Whether the current user's entry is registered (Change::unchanged, with where it is) or not
// (Change::absent); an error when the scheduler cannot be asked.
Result<Done> Query();

}  // namespace platform::schedule
