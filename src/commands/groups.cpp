// `crashreport --groups`: the call stacks grouped on the share, read through grouping::Survey.
#include "commands/groups.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commands/common.h"
#include "filing.h"
#include "grouping/groups.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/system/system.h"
#include "platform/text.h"
#include "run_state.h"

namespace crashreport::commands {
namespace {

using grouping::Clock;
using grouping::GroupSummary;

// Machines named in a text line; the JSON document names them all.
constexpr std::size_t kMachinesShown = 5;

// Text from the share, as the terminal may show it: as it is when every character prints, else
// quoted as the log's error lines quote.
std::string Shown(std::string_view text) {
  // An empty text goes through Quote as well, rather than being shown as nothing.
  return platform::Prints(text) && !text.empty() ? std::string(text) : platform::Quote(text);
}

// A problem outranks the open flag, so an unreadable group is never counted as open or over; these
// are the names the JSON "state" uses.
const char* StateName(const GroupSummary& group) {
  if (!group.problem.empty()) return "unreadable";
  return group.open ? "open" : "over";
}

std::string Plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string TextLine(const GroupSummary& group) {
  std::string line = Shown(group.signature);
  // An unreadable group shows only its signature and its problem.
  if (!group.problem.empty()) return line + "  cannot be read: " + Shown(group.problem) + "\n";
  if (group.newest) {
    line += group.open ? "  open until " : "  over since ";
    line += FormatTime(group.newest->End());
  } else {
    line += "  no window";
  }
  if (!group.top_frame.empty()) line += "  top " + Shown(group.top_frame);
  line += "  " + std::to_string(group.waiting) + " waiting";
  if (!group.machines.empty()) {
    line += " from " + Plural(group.machines.size(), "machine", "machines") + " (";
    // Only the first kMachinesShown machines are named: with 7 machines the list shows 5 and then
    // ", 2 more". Builds below are all named.
    for (std::size_t i = 0; i < group.machines.size() && i < kMachinesShown; ++i) {
      line += (i > 0 ? ", " : "") + Shown(group.machines[i]);
    }
    if (group.machines.size() > kMachinesShown) {
      line += ", " + std::to_string(group.machines.size() - kMachinesShown) + " more";
    }
    line += ")";
  }
  if (group.first) line += "  first " + FormatTime(*group.first);
  if (group.last) line += "  last " + FormatTime(*group.last);
  if (!group.builds.empty()) {
    line += "  builds ";
    for (std::size_t i = 0; i < group.builds.size(); ++i) {
      line += (i > 0 ? ", " : "") + Shown(group.builds[i]);
    }
  }
  return line + "\n";
}

std::string JsonTime(const std::optional<Clock::time_point>& when) {
  return when ? platform::JsonString(FormatTime(*when)) : std::string("null");
}

std::string JsonList(const std::vector<std::string>& values) {
  std::string json = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    json += (i > 0 ? "," : "") + platform::JsonString(values[i]);
  }
  return json + "]";
}

// One group of --groups --json; see the README's table of the schema.
std::string JsonGroup(const GroupSummary& group) {
  using platform::JsonString;
  std::string json = "{\"signature\":" + JsonString(group.signature) +
                     ",\"state\":" + JsonString(StateName(group));
  // An unreadable group's object stops at its problem. A readable one always ends with
  // "problem":null, so a script can test that one field.
  if (!group.problem.empty()) return json + ",\"problem\":" + JsonString(group.problem) + "}";
  // With no newest window, both "window" and "window_end" are null.
  const std::optional<Clock::time_point> end =
      group.newest ? std::optional<Clock::time_point>(group.newest->End()) : std::nullopt;
  json += ",\"top_frame\":" + JsonString(group.top_frame) + ",\"window\":" +
          (group.newest ? std::to_string(group.newest->lead.window) : std::string("null")) +
          ",\"window_end\":" + JsonTime(end) + ",\"waiting\":" + std::to_string(group.waiting) +
          ",\"machines\":" + JsonList(group.machines) + ",\"first\":" + JsonTime(group.first) +
          ",\"last\":" + JsonTime(group.last) + ",\"builds\":" + JsonList(group.builds);
  return json + ",\"problem\":null}";
}

// A document for a script that could not be given the groups: why, in "error".
std::string JsonFailure(const std::string& dir, const std::string& error) {
  // An empty dir means no root was configured, and it is written as null. The null groups, removed
  // and count let a script tell a failure from an empty list.
  return "{\"groups_dir\":" + (dir.empty() ? std::string("null") : platform::JsonString(dir)) +
         ",\"error\":" + platform::JsonString(error) +
         ",\"groups\":null,\"removed\":null,\"count\":null}\n";
}

}  // namespace

int ListGroups(const std::vector<std::string>& args) {
  bool json = false;
  // An unknown option returns status 2 before any settings are loaded.
  if (!ParseSwitches("--groups", args, {{"--json", &json}})) return kExitUsage;
  RunState run;
  SetIdentity(run);
  std::vector<std::string> problems;
  // Setting problems and warnings only go to the log; the listing goes on with whatever settings
  // were loaded.
  run.settings = LoadRunSettings(problems);
  for (const std::string& problem : problems) platform::Log(problem);
  for (const std::string& warning : run.settings.warnings) platform::Log(warning);

  // Fails with `error` and what to do about it, in the log and, for --json, in a document.
  const auto fail = [&](int status, const std::string& dir, const std::string& error,
                        const std::string& todo) {
    platform::Log("--groups: " + error + "; " + todo);
    if (json) platform::WriteStdout(JsonFailure(dir, error));
    return status;
  };
  const std::string root = AbsoluteRoot(run.settings.repository_root);
  // The root is checked for emptiness before it is joined, so `dir` is never built from an empty
  // root.
  if (root.empty()) {
    return fail(kExitUsage, "", "no repository root is configured (repository_root)",
                "set repository_root in crashreport.ini or CRASHREPORT_REPOSITORY_ROOT to the "
                "share the crashes are filed on");
  }
  const std::string dir = platform::path::Join({root, grouping::kGroupsFolder});
  if (std::optional<platform::Error> missing = MissingRoot(root)) {
    return fail(kExitUsage, dir, missing->text, "connect the share, or set repository_root");
  }
  std::vector<std::string> removed;
  // `removed` receives the signatures of the idle folders that Survey removed on the way; they are
  // reported apart from the groups.
  platform::Result<std::vector<GroupSummary>> groups = grouping::Survey(root, removed);
  if (!groups) {
    // An unsafe .groups (a link or no folder) is a set-up error, status 2. Any other read failure
    // is status 1.
    if (groups.error().kind == platform::ErrorKind::unsafe) {
      return fail(kExitUsage, dir, groups.error().text,
                  "remove it or move it aside: crashreport keeps the groups' state in a real "
                  "folder of that name, made by the first crash run that groups");
    }
    return fail(kExitFailed, dir, dir + " cannot be read: " + groups.error().text,
                "check the share and this user's access to it");
  }
  // Sorting by signature makes the output order independent of the order Survey returns. Removed
  // signatures are sorted as well.
  std::sort(groups->begin(), groups->end(),
            [](const GroupSummary& a, const GroupSummary& b) { return a.signature < b.signature; });
  std::sort(removed.begin(), removed.end());

  std::size_t open = 0;
  std::size_t unreadable = 0;
  std::size_t waiting = 0;
  // "Over" is what is neither open nor unreadable: 4 groups, 2 of them open and 1 unreadable, give
  // "1 over". The waiting count of every group, unreadable ones included, is added to the total.
  for (const GroupSummary& group : *groups) {
    if (!group.problem.empty()) ++unreadable;
    if (group.problem.empty() && group.open) ++open;
    waiting += group.waiting;
  }
  std::string out;
  if (json) {
    out = "{\"groups_dir\":" + platform::JsonString(dir) + ",\"error\":null,\"groups\":[";
    for (std::size_t i = 0; i < groups->size(); ++i) {
      out += (i > 0 ? "," : "") + JsonGroup((*groups)[i]);
    }
    out += "],\"removed\":" + JsonList(removed) + ",\"count\":" + std::to_string(groups->size()) +
           "}\n";
  } else {
    for (const std::string& signature : removed) {
      out += "removed idle group " + Shown(signature) + "\n";
    }
    for (const GroupSummary& group : *groups) out += TextLine(group);
    if (groups->empty()) {
      out +=
          "no groups: no call stack has a window open or records waiting in " + Shown(dir) + "\n";
    } else {
      out += Plural(groups->size(), "group", "groups") + " (" + std::to_string(open) + " open, " +
             std::to_string(groups->size() - open - unreadable) + " over" +
             (unreadable > 0 ? ", " + std::to_string(unreadable) + " unreadable" : "") + "), " +
             Plural(waiting, "record", "records") + " waiting in " + Shown(dir) + "\n";
    }
    // The groups are listed anyway. This note appears only in text mode and reflects only this
    // machine's own group_window_minutes.
    if (run.settings.group_window_minutes <= 0) {
      out += "grouping is off on this machine (group_window_minutes is 0)\n";
    }
  }
  platform::WriteStdout(out);
  // Status 0 even when some groups could not be read; those groups are reported in the output.
  return kExitOk;
}

}  // namespace crashreport::commands
