// The scheduled sender on Windows: a Task Scheduler task for the current user, registered from
// an XML definition with schtasks (no elevation). The definition and the settings file the task
// reads are kept in the user's state folder, so that a second --schedule can see that nothing
// changed.
#include <optional>
#include <string>

#include "platform/fs/fs.h"
#include "platform/path.h"
#include "platform/schedule/schedule.h"
#include "platform/schedule/schedule_io.h"
#include "platform/system/system.h"

namespace platform::schedule {
namespace {

struct Places {
  std::string folder;    // <state>\crashreport
  std::string env_file;  // the settings the task reads
  std::string record;    // the definition as last registered (UTF-8)
  std::string task;      // the task's name
  std::string user_id;   // DOMAIN\user, or the user alone
};

Result<Places> FindPlaces() {
  std::optional<std::string> state = UserStateDir(GetEnv);
  if (!state) return Error{"no folder for the task's settings: LOCALAPPDATA is not set"};
  const std::string user = UserName(GetEnv);
  if (user.empty()) return Error{"no user to schedule for: USERNAME is not set"};
  const std::string domain = GetEnv("USERDOMAIN").value_or("");
  Places places;
  places.folder = path::Join({*state, "crashreport"});
  places.env_file = path::Join({places.folder, "scheduled-sender.env"});
  places.record = path::Join({places.folder, "scheduled-sender.xml"});
  places.task = TaskName(user);
  places.user_id = domain.empty() ? user : domain + "\\" + user;
  return places;
}

// A scratch folder in the user's temporary folder, for the definition and schtasks' answers.
Result<Scratch> MakeScratch() {
  std::optional<std::string> temp = GetEnv("TEMP");
  if (!temp || temp->empty()) temp = GetEnv("TMP");
  if (!temp || temp->empty()) return Error{"no temporary folder: TEMP is not set"};
  return Scratch::Make(*temp);
}

Result<Command> Schtasks() {
  Result<Command> schtasks = Command::Find("schtasks");
  if (!schtasks) {
    return Error{"no scheduler: " + schtasks.error().text, ErrorKind::unsupported};
  }
  return schtasks;
}

}  // namespace

Result<Done> Install(const Sender& given) {
  Sender sender = given;
  Result<Places> places = FindPlaces();
  if (!places) return places.error();
  Result<Command> schtasks = Schtasks();
  if (!schtasks) return schtasks.error();
  sender.env_file = places->env_file;
  sender.user_id = places->user_id;
  const std::string xml = TaskXml(sender);
  const std::string env = EnvFileText(sender.env);
  const Done done_as{Change::unchanged, "task " + places->task};

  if (Result<void> made = fs::MkdirAll(places->folder, 0700); !made) return made.error();
  Result<Scratch> scratch = MakeScratch();
  if (!scratch) return scratch.error();
  Result<std::string> old_xml = ReadIfAny(places->record);
  if (!old_xml) return old_xml.error();
  Result<std::string> old_env = ReadIfAny(places->env_file);
  if (!old_env) return old_env.error();
  const bool registered = schtasks->Run({"/query", "/tn", places->task}, scratch->path()).ok();
  if (*old_xml == xml && *old_env == env && registered) return done_as;

  RemoveLeftovers(places->folder, path::Base(places->env_file));
  RemoveLeftovers(places->folder, path::Base(places->record));
  if (Result<void> written = WriteWhole(places->env_file, env); !written) return written.error();
  const std::string definition = path::Join({scratch->path(), "task.xml"});
  if (Result<void> written = WriteWhole(definition, Utf16LeWithBom(xml)); !written) {
    return written.error();
  }
  Result<std::string> created =
      schtasks->Run({"/create", "/xml", definition, "/tn", places->task, "/f"}, scratch->path());
  if (!created) return created.error();
  if (Result<void> written = WriteWhole(places->record, xml); !written) return written.error();
  Done done = done_as;
  done.change = old_xml->empty() ? Change::added : Change::replaced;
  return done;
}

Result<Done> Uninstall() {
  Result<Places> places = FindPlaces();
  if (!places) return places.error();
  Result<Command> schtasks = Schtasks();
  if (!schtasks) return schtasks.error();
  Result<Scratch> scratch = MakeScratch();
  if (!scratch) return scratch.error();
  Result<std::string> deleted =
      schtasks->Run({"/delete", "/tn", places->task, "/f"}, scratch->path());
  (void)fs::Remove(places->record);
  (void)fs::Remove(places->env_file);
  if (deleted) return Done{Change::removed, "task " + places->task, ""};
  // A task that is not there cannot be deleted; any other refusal is the error.
  if (!schtasks->Run({"/query", "/tn", places->task}, scratch->path())) {
    return Done{Change::absent, "", ""};
  }
  return deleted.error();
}

Result<Done> Query() {
  Result<Places> places = FindPlaces();
  if (!places) return places.error();
  Result<Command> schtasks = Schtasks();
  if (!schtasks) return schtasks.error();
  // Asking makes nothing in the state folder.
  Result<Scratch> scratch = MakeScratch();
  if (!scratch) return scratch.error();
  if (schtasks->Run({"/query", "/tn", places->task}, scratch->path())) {
    Done done{Change::unchanged, "task " + places->task, ""};
    done.when = Done{}.when;
    return done;
  }
  return Done{Change::absent, "", ""};
}

}  // namespace platform::schedule
