// The scheduled sender on POSIX: a systemd user timer where the user's manager runs, else two
// crontab lines. Either is found again by its name, and rewritten only when it differs.
#include <optional>
#include <string>

#include "platform/fs/fs.h"
#include "platform/path.h"
#include "platform/schedule/schedule.h"
#include "platform/schedule/schedule_io.h"
#include "platform/system/system.h"

namespace platform::schedule {
namespace {

const std::string kTimer = std::string(kName) + ".timer";
const std::string kCrontabWhere = "crontab";

Done CrontabDone(Change change) {
  return Done{change, kCrontabWhere, "at boot and every 15 minutes"};
}

// Only values that start with '/' count; TMPDIR=tmp, an empty value or an unset variable all give
// nothing, so TempParent falls back to /tmp.
std::optional<std::string> AbsoluteEnv(const char* name) {
  std::optional<std::string> value = GetEnv(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

std::string TempParent() { return AbsoluteEnv("TMPDIR").value_or("/tmp"); }

// $XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user.
Result<std::string> UnitFolder() {
  if (std::optional<std::string> config = AbsoluteEnv("XDG_CONFIG_HOME")) {
    return path::Join({*config, "systemd", "user"});
  }
  if (std::optional<std::string> home = AbsoluteEnv("HOME")) {
    return path::Join({*home, ".config", "systemd", "user"});
  }
  return Error{"no folder for systemd user units: neither XDG_CONFIG_HOME nor HOME is set"};
}

// The schedulers this user can use: systemctl when it reaches a user manager, and crontab.
struct Schedulers {
  std::optional<Command> systemctl;
  std::optional<Command> crontab;
};

// systemctl counts only when "systemctl --user show-environment" exits with 0, so a user manager
// must answer; crontab counts just by being on PATH. Both may be found.
Schedulers FindSchedulers(const std::string& scratch) {
  Schedulers found;
  if (Result<Command> systemctl = Command::Find("systemctl")) {
    if (systemctl->Run({"--user", "show-environment"}, scratch)) found.systemctl = *systemctl;
  }
  if (Result<Command> crontab = Command::Find("crontab")) found.crontab = *crontab;
  return found;
}

Error NoScheduler() {
  return Error{
      "no scheduler: no systemd user manager answers (systemctl --user) and there is no "
      "crontab command",
      ErrorKind::unsupported};
}

// The user's crontab; "" when there is none ("no crontab for <user>").
Result<std::string> ReadCrontab(const Command& crontab, const std::string& scratch) {
  // A failure whose text contains "no crontab" means the user has none and gives ""; any other
  // failure is passed on.
  Result<std::string> current = crontab.Run({"-l"}, scratch);
  if (!current && current.error().text.find("no crontab") != std::string::npos) {
    return std::string();
  }
  return current;
}

Result<void> WriteCrontab(const Command& crontab, const std::string& text,
                          const std::string& scratch) {
  const std::string file = path::Join({scratch, "crontab"});
  if (Result<void> written = WriteWhole(file, text); !written) return written;
  Result<std::string> installed = crontab.Run({file}, scratch);
  if (!installed) return installed.error();
  return {};
}

// Takes our lines out of the crontab; whether there were any.
Result<bool> RemoveCrontabLines(const Command& crontab, const std::string& scratch) {
  Result<std::string> current = ReadCrontab(crontab, scratch);
  if (!current) return current.error();
  // Merging with no lines of ours drops them; when there are none, the crontab is not rewritten.
  if (!HasCrontabLines(*current)) return false;
  if (Result<void> written = WriteCrontab(crontab, MergeCrontab(*current, ""), scratch); !written) {
    return written.error();
  }
  return true;
}

Result<Done> InstallUnits(const Sender& sender, const Command& systemctl,
                          const std::string& scratch) {
  Result<std::string> folder = UnitFolder();
  if (!folder) return folder.error();
  const std::string service_path = path::Join({*folder, std::string(kName) + ".service"});
  const std::string timer_path = path::Join({*folder, kTimer});
  const std::string service = SystemdService(sender);
  const std::string timer = SystemdTimer();
  Result<std::string> old_service = ReadIfAny(service_path);
  if (!old_service) return old_service.error();
  Result<std::string> old_timer = ReadIfAny(timer_path);
  if (!old_timer) return old_timer.error();
  const Done done_as{Change::unchanged, "systemd user timer " + *folder + "/" + kTimer};
  // Enabled means the command exited with 0; any failure, including a missing timer, counts as not
  // enabled.
  const bool enabled = systemctl.Run({"--user", "is-enabled", "--quiet", kTimer}, scratch).ok();
  // Nothing is touched only when both files match byte for byte and the timer is enabled;
  // identical files with a disabled timer are written again and re-enabled.
  if (*old_service == service && *old_timer == timer && enabled) return done_as;

  if (Result<void> made = fs::MkdirAll(*folder, 0755); !made) return made.error();
  RemoveLeftovers(*folder, std::string(kName) + ".service");
  RemoveLeftovers(*folder, kTimer);
  for (const auto& [file, text] : {std::pair{&service_path, &service}, {&timer_path, &timer}}) {
    if (Result<void> written = WriteWhole(*file, *text); !written) return written.error();
  }
  // daemon-reload runs before enable so that systemd reads the files just written.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--user", "daemon-reload"},
        std::vector<std::string>{"--user", "enable", "--now", kTimer}}) {
    if (Result<std::string> ran = systemctl.Run(args, scratch); !ran) return ran.error();
  }
  Done done = done_as;
  // Added only when both old files were empty or missing; any earlier content, or a disabled
  // timer, gives replaced.
  done.change = old_service->empty() && old_timer->empty() ? Change::added : Change::replaced;
  return done;
}

Result<Done> InstallCrontab(const Sender& sender, const Command& crontab,
                            const std::string& scratch) {
  Result<std::string> current = ReadCrontab(crontab, scratch);
  if (!current) return current.error();
  const std::string merged = MergeCrontab(*current, CrontabLines(sender));
  // An unchanged merge writes nothing.
  if (merged == *current) return CrontabDone(Change::unchanged);
  if (Result<void> written = WriteCrontab(crontab, merged, scratch); !written) {
    return written.error();
  }
  return CrontabDone(HasCrontabLines(*current) ? Change::replaced : Change::added);
}

}  // namespace

Result<Done> Install(const Sender& sender) {
  Result<Scratch> scratch = Scratch::Make(TempParent());
  if (!scratch) return scratch.error();
  const Schedulers schedulers = FindSchedulers(scratch->path());
  if (schedulers.systemctl) {
    Result<Done> done = InstallUnits(sender, *schedulers.systemctl, scratch->path());
    // Lines from a time without the user manager would send a second time.
    if (done && schedulers.crontab) {
      // A failure to remove the crontab lines is ignored; removed lines turn an unchanged result
      // into replaced.
      if (Result<bool> removed = RemoveCrontabLines(*schedulers.crontab, scratch->path());
          removed && *removed && done->change == Change::unchanged) {
        done->change = Change::replaced;
      }
    }
    return done;
  }
  // Crontab is used only when no user manager answered.
  if (schedulers.crontab) return InstallCrontab(sender, *schedulers.crontab, scratch->path());
  return NoScheduler();
}

Result<Done> Uninstall() {
  Result<Scratch> scratch = Scratch::Make(TempParent());
  if (!scratch) return scratch.error();
  const Schedulers schedulers = FindSchedulers(scratch->path());
  if (!schedulers.systemctl && !schedulers.crontab) return NoScheduler();
  // A removal leaves `when` empty.
  Done done{Change::absent, "", ""};
  Result<std::string> folder = UnitFolder();
  if (folder) {
    const std::string service_path = path::Join({*folder, std::string(kName) + ".service"});
    const std::string timer_path = path::Join({*folder, kTimer});
    Result<fs::FileInfo> service = fs::Lstat(service_path);
    Result<fs::FileInfo> timer = fs::Lstat(timer_path);
    // Lstat does not follow links, so a dangling link still counts as present; when UnitFolder
    // fails, the systemd part is skipped.
    if (service || timer) {
      if (schedulers.systemctl) {
        Result<std::string> disabled =
            schedulers.systemctl->Run({"--user", "disable", "--now", kTimer}, scratch->path());
        if (!disabled) return disabled.error();
      }
      // The timer goes before the service, and files already missing are ignored; the reload's own
      // result is ignored too.
      for (const std::string* file : {&timer_path, &service_path}) {
        Result<void> removed = fs::Remove(*file);
        if (!removed && removed.error().kind != ErrorKind::not_exist) return removed.error();
      }
      if (schedulers.systemctl) {
        (void)schedulers.systemctl->Run({"--user", "daemon-reload"}, scratch->path());
      }
      done = Done{Change::removed, "systemd user timer " + *folder + "/" + kTimer, ""};
    }
  }
  if (schedulers.crontab) {
    Result<bool> removed = RemoveCrontabLines(*schedulers.crontab, scratch->path());
    if (!removed) return removed.error();
    if (*removed) {
      // When both were removed, `where` reads "systemd user timer <folder>/<timer> and crontab".
      done.where = done.where.empty() ? kCrontabWhere : done.where + " and " + kCrontabWhere;
      done.change = Change::removed;
    }
  }
  return done;
}

Result<Done> Query() {
  Result<Scratch> scratch = Scratch::Make(TempParent());
  if (!scratch) return scratch.error();
  const Schedulers schedulers = FindSchedulers(scratch->path());
  if (!schedulers.systemctl && !schedulers.crontab) return NoScheduler();
  // The timer counts only when it is enabled; a unit folder that cannot be found just leaves the
  // folder out of `where`.
  if (schedulers.systemctl &&
      schedulers.systemctl->Run({"--user", "is-enabled", "--quiet", kTimer}, scratch->path())) {
    Result<std::string> folder = UnitFolder();
    Done done{Change::unchanged, "systemd user timer " + (folder ? *folder + "/" : "") + kTimer,
              ""};
    // Brings back the default logon wording that the constructor above left empty.
    done.when = Done{}.when;
    return done;
  }
  // The crontab is read only when no enabled timer was found.
  if (schedulers.crontab) {
    Result<std::string> current = ReadCrontab(*schedulers.crontab, scratch->path());
    if (!current) return current.error();
    if (HasCrontabLines(*current)) return CrontabDone(Change::unchanged);
  }
  return Done{Change::absent, "", ""};
}

}  // namespace platform::schedule
