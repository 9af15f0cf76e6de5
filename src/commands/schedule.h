// `crashreport --schedule` and `crashreport --unschedule`: the scheduled sender, which runs
// `--send-outbox` for the current user at logon and every 15 minutes, registered and removed;
// and what --check and --send-outbox need of it.
#pragma once

#include <string>
#include <vector>

#include "commands/check.h"

namespace crashreport::commands {

// Registers the sender with the program's full path, the working folder, and every
// CRASHREPORT_* and XDG_STATE_HOME value in force (names shown, never values). Prints what was
// done: "scheduled: ...", "scheduled again: ..." when an entry that differed was replaced,
// "already scheduled: ..." when nothing changed. Status 0 then; 2 for a usage error, a value no
// entry can hold, or no scheduler at all; 1 when the scheduler refused.
int Schedule(const std::vector<std::string>& args);

// Removes it: "unscheduled: ..." or "not scheduled: nothing to remove", status 0; 2 for a usage
// error or no scheduler; 1 when the scheduler refused.
int Unschedule(const std::vector<std::string>& args);

// The --check line "scheduled sender": ok when it is scheduled; a warn when it is not, or when
// the scheduler cannot say. Never a failure: sending is also done by each crash run.
CheckResult CheckScheduled();

// Takes `--env-file <path>` out of a command's `args` and sets the variables the file names
// (written by --schedule for a Windows task, whose action cannot set them). True when there
// was none, or when it was applied; false, with the reason on standard error, otherwise.
bool ApplyEnvFile(const std::string& command, std::vector<std::string>& args);

}  // namespace crashreport::commands
