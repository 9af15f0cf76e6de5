// `crashreport --schedule` and `--unschedule`, and the scheduled sender's --check line.
#include "commands/schedule.h"

#include <algorithm>

#include "commands/common.h"
#include "platform/fs/fs.h"
#include "platform/schedule/schedule.h"
#include "platform/system/system.h"

namespace crashreport::commands {
namespace {

namespace schedule = platform::schedule;

constexpr const char* kCheckName = "scheduled sender";

// `unsupported` means this platform cannot schedule at all, which is reported as a usage error
// (2). Every other refusal is status 1.
int Refused(const std::string& command, const platform::Error& error) {
  platform::WriteStderr("crashreport " + command + ": " + error.text + "\n");
  return error.kind == platform::ErrorKind::unsupported ? kExitUsage : kExitFailed;
}

}  // namespace

int Schedule(const std::vector<std::string>& args) {
  const std::string command = "--schedule";
  if (!ParseSwitches(command, args, {})) return kExitUsage;
  schedule::Sender sender;
  sender.program = platform::ExecutablePath();
  // The scheduled entry runs in this working folder, so the sender starts where --schedule was
  // run.
  platform::Result<std::string> here = platform::fs::Absolute(".");
  if (sender.program.empty() || !here) {
    platform::WriteStderr("crashreport " + command +
                          ": cannot tell the program's full path or the working folder\n");
    return kExitFailed;
  }
  sender.working_dir = *here;
  // Only the variables that RecordedVariables keeps go into the entry, and they are the ones named
  // in the message below.
  sender.env = schedule::RecordedVariables(platform::EnvironmentVariables());
  // This is checked before Install, so nothing is installed when the entry could not hold the
  // program, the folder or a variable.
  if (std::optional<std::string> why = schedule::Unwritable(sender)) {
    platform::WriteStderr("crashreport " + command + ": " + *why +
                          ", which no scheduled entry can hold; nothing was scheduled\n");
    return kExitUsage;
  }
  platform::Result<schedule::Done> done = schedule::Install(sender);
  if (!done) return Refused(command, done.error());

  std::string names;
  for (const auto& variable : sender.env) names += (names.empty() ? "" : ", ") + variable.first;
  const std::string what = done->where + " runs " + sender.program + " --send-outbox " +
                           done->when + ", in " + sender.working_dir + ", with " +
                           (names.empty() ? std::string("no CRASHREPORT_ variable") : names);
  // The default branch covers any other change, such as a newly made entry.
  switch (done->change) {
    case schedule::Change::unchanged:
      platform::WriteStdout("already scheduled: " + what + "\n");
      break;
    case schedule::Change::replaced:
      platform::WriteStdout("scheduled again, replacing the previous entry: " + what + "\n");
      break;
    default:
      platform::WriteStdout("scheduled: " + what + "\n");
  }
  return kExitOk;
}

int Unschedule(const std::vector<std::string>& args) {
  const std::string command = "--unschedule";
  if (!ParseSwitches(command, args, {})) return kExitUsage;
  platform::Result<schedule::Done> done = schedule::Uninstall();
  if (!done) return Refused(command, done.error());
  // Removing an entry that does not exist is still status 0, so running --unschedule twice is not
  // an error.
  if (done->change == schedule::Change::absent) {
    platform::WriteStdout("not scheduled: nothing to remove\n");
  } else {
    platform::WriteStdout("unscheduled: " + done->where + " removed\n");
  }
  return kExitOk;
}

CheckResult CheckScheduled() {
  platform::Result<schedule::Done> found = schedule::Query();
  const std::string fix = "run crashreport --schedule as each user who sends";
  // Not being able to query the schedule is a warning, not a failure, because --send-outbox can
  // still be run another way.
  if (!found) {
    return {kCheckName, CheckStatus::warn, "not known: " + found.error().text,
            "send with crashreport --send-outbox some other way"};
  }
  if (found->change == schedule::Change::absent) {
    return {kCheckName, CheckStatus::warn, "not scheduled; what waits is sent by the next crash",
            fix};
  }
  // An ok result carries an empty fix.
  return {kCheckName, CheckStatus::ok, "scheduled: " + found->where + ", " + found->when, {}};
}

// Only the first --env-file is handled, and the word after it is taken as the file even when it
// starts with "--". Both words are erased from `args`, so the remaining arguments hold no trace of
// them. Variables are set one at a time, so a failed SetEnv returns false with the earlier
// variables already set.
bool ApplyEnvFile(const std::string& command, std::vector<std::string>& args) {
  const auto at = std::find(args.begin(), args.end(), "--env-file");
  if (at == args.end()) return true;
  if (at + 1 == args.end()) {
    platform::WriteStderr("crashreport " + command + ": --env-file needs a file\n");
    return false;
  }
  // The file name is copied before the erase, because erase invalidates `at`.
  const std::string file = *(at + 1);
  args.erase(at, at + 2);
  platform::Result<std::string> text = platform::fs::ReadFile(file);
  platform::Result<schedule::Variables> env =
      text ? schedule::ParseEnvFile(*text) : platform::Result<schedule::Variables>(text.error());
  if (!env) {
    platform::WriteStderr("crashreport " + command + ": --env-file " + file + ": " +
                          env.error().text + "\n");
    return false;
  }
  for (const auto& [name, value] : *env) {
    if (platform::Result<void> set = platform::SetEnv(name, value); !set) {
      platform::WriteStderr("crashreport " + command + ": " + set.error().text + "\n");
      return false;
    }
  }
  return true;
}

}  // namespace crashreport::commands
