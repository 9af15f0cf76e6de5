// `crashreport --outbox`: the entries that wait, read as a later run would read them.
#include "commands/outbox_list.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "commands/common.h"
#include "outbox/entry.h"
#include "outbox/outbox.h"
#include "platform/fs/fs.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/system/system.h"
#include "platform/text.h"
#include "run_state.h"

namespace crashreport::commands {
namespace {

using Clock = outbox::Clock;
using outbox::Listed;

// As the JSON document names the kind.
const char* KindName(outbox::EntryKind kind) {
  switch (kind) {
    case outbox::EntryKind::message:
      return "message";
    case outbox::EntryKind::filing:
      return "filing";
    case outbox::EntryKind::rollup:
      return "rollup";
  }
  return "message";
}

const char* WebhookName(outbox::Webhook webhook) {
  return webhook == outbox::Webhook::automation ? "automation" : "default";
}

const char* StateName(Listed::State state) {
  return state == Listed::State::being_sent ? "being sent" : "waiting";
}

// What an entry holds, as the terminal may show it: as it is when every character prints, else
// quoted as the log's error lines quote (a line break as \n, an escape as \x1b).
std::string Shown(std::string_view text) {
  return platform::Prints(text) ? std::string(text) : platform::Quote(text);
}

// The time of the entry's next try at `now`, by the outbox's backoff: nothing when it is due.
std::optional<Clock::time_point> WhenNext(const outbox::Entry& entry, Clock::time_point now) {
  const std::chrono::seconds wait = outbox::UntilDue(entry, now);
  if (wait <= std::chrono::seconds(0)) return std::nullopt;
  return now + wait;
}

std::string TextLine(const Listed& listed, Clock::time_point now) {
  if (!listed.entry) {
    return std::string(listed.newer ? "newer" : "unreadable") + "  " + Shown(listed.name) + "  " +
           Shown(listed.problem) +
           (listed.newer ? "; left for the newer version of crashreport that wrote it" : "") +
           (listed.state == Listed::State::being_sent ? "  being sent" : "") + "\n";
  }
  const outbox::Entry& entry = *listed.entry;
  const bool rollup = entry.kind == outbox::EntryKind::rollup;
  std::string line =
      std::string(rollup ? "roll-up due" : KindName(entry.kind)) + "  " + Shown(entry.crash_name);
  if (rollup) {
    line += "  signature " + Shown(entry.signature) + "  window " + std::to_string(entry.window) +
            "  webhook " + WebhookName(entry.webhook);
  } else if (entry.kind == outbox::EntryKind::message) {
    line += "  webhook " + std::string(WebhookName(entry.webhook));
  } else {
    line += "  into " + Shown(entry.destination);
  }
  line +=
      "  age " + FormatAge(outbox::Waited(entry, now)) + "  tries " + std::to_string(entry.tries);
  if (listed.state == Listed::State::being_sent) {
    line += "  being sent";
  } else {
    // A roll-up is due once its window is over (and after any backoff): its next try.
    const std::optional<Clock::time_point> next = WhenNext(entry, now);
    line += (rollup ? "  due " : "  next try ") + (next ? FormatTime(*next) : std::string("now"));
  }
  if (!entry.last_error.empty()) line += "  last error: " + Shown(entry.last_error);
  return line + "\n";
}

// One entry of --outbox --json; see the README's table of the schema. Every entry has "name",
// "state" and "kind"; one that cannot be read is of kind "unreadable" or "newer", with its
// "problem".
std::string JsonEntry(const Listed& listed, Clock::time_point now) {
  using platform::JsonString;
  std::string json =
      "{\"name\":" + JsonString(listed.name) + ",\"state\":" + JsonString(StateName(listed.state));
  if (!listed.entry) {
    return json + ",\"kind\":" + JsonString(listed.newer ? "newer" : "unreadable") +
           ",\"problem\":" + JsonString(listed.problem) + "}";
  }
  const outbox::Entry& entry = *listed.entry;
  json += ",\"kind\":" + JsonString(KindName(entry.kind)) +
          ",\"crash\":" + JsonString(entry.crash_name);
  if (entry.kind == outbox::EntryKind::rollup) {
    json += ",\"webhook\":" + JsonString(WebhookName(entry.webhook)) +
            ",\"signature\":" + JsonString(entry.signature) +
            ",\"window\":" + std::to_string(entry.window) +
            ",\"record\":" + JsonString(entry.record);
  } else if (entry.kind == outbox::EntryKind::message) {
    json += ",\"webhook\":" + JsonString(WebhookName(entry.webhook));
  } else {
    json += ",\"destination\":" + JsonString(entry.destination);
  }
  json += ",\"made\":" + JsonString(FormatTime(entry.made)) +
          ",\"age_seconds\":" + std::to_string(outbox::Waited(entry, now).count()) +
          ",\"tries\":" + std::to_string(entry.tries);
  // A live run's entry has no next try of its own: that run sends it or puts it back.
  if (listed.state == Listed::State::being_sent) {
    json += ",\"next_try\":null";
  } else {
    const std::optional<Clock::time_point> next = WhenNext(entry, now);
    json += ",\"next_try\":" + JsonString(FormatTime(next ? *next : now));
  }
  // A roll-up's due time is its next try; null while a live run holds it, as next_try.
  if (entry.kind == outbox::EntryKind::rollup) {
    const std::optional<Clock::time_point> next = WhenNext(entry, now);
    json += ",\"due\":" + (listed.state == Listed::State::being_sent
                               ? std::string("null")
                               : JsonString(FormatTime(next ? *next : now)));
  }
  json += ",\"last_error\":" +
          (entry.last_error.empty() ? std::string("null") : JsonString(entry.last_error));
  return json + "}";
}

// The number of files set aside in the outbox's bad/ folder.
int CountBad(const std::string& dir) {
  platform::Result<std::vector<platform::fs::DirEntry>> bad =
      platform::fs::ReadDir(platform::path::Join({dir, "bad"}));
  if (!bad) return 0;
  int count = 0;
  for (const platform::fs::DirEntry& entry : *bad) {
    if (entry.info.type == platform::fs::FileType::regular) ++count;
  }
  return count;
}

}  // namespace

OutboxCount CountListed(const std::vector<outbox::Listed>& listed) {
  OutboxCount count;
  for (const Listed& item : listed) {
    if (item.state == Listed::State::being_sent) {
      ++count.being_sent;
      continue;
    }
    ++count.waiting;
    if (!item.entry) continue;
    switch (item.entry->kind) {
      case outbox::EntryKind::message:
        ++count.messages;
        break;
      case outbox::EntryKind::filing:
        ++count.filings;
        break;
      case outbox::EntryKind::rollup:
        ++count.rollups;
        break;
    }
  }
  return count;
}

std::string CountLine(const OutboxCount& count) {
  return std::to_string(count.waiting) + " waiting (" + std::to_string(count.messages) +
         (count.messages == 1 ? " message, " : " messages, ") + std::to_string(count.filings) +
         (count.filings == 1 ? " filing" : " filings") +
         (count.rollups > 0 ? ", " + std::to_string(count.rollups) +
                                  (count.rollups == 1 ? " roll-up due" : " roll-ups due")
                            : std::string()) +
         "), " + std::to_string(count.being_sent) + " being sent";
}

int ListOutbox(const std::vector<std::string>& args) {
  bool json = false;
  if (!ParseSwitches("--outbox", args, {{"--json", &json}})) return kExitUsage;
  RunState run;
  SetIdentity(run);
  std::vector<std::string> problems;
  run.settings = LoadRunSettings(problems);
  for (const std::string& problem : problems) platform::Log(problem);
  for (const std::string& warning : run.settings.warnings) platform::Log(warning);

  const std::string& dir = run.settings.outbox_dir;
  if (dir.empty()) {
    platform::WriteStdout(
        json ? "{\"outbox\":null,\"error\":null,\"entries\":[],\"count\":0,\"being_sent\":0,"
               "\"bad\":0}\n"
             : "the outbox is turned off (outbox_dir is empty)\n");
    return kExitOk;
  }
  platform::Result<outbox::Outbox> box =
      outbox::Outbox::Open(dir, run.run_id, [](const std::string& line) { platform::Log(line); });
  const Clock::time_point now = Clock::now();
  platform::Result<std::vector<Listed>> listed =
      box ? box->Survey(now) : platform::Result<std::vector<Listed>>(box.error());
  if (!listed) {
    platform::Log("outbox " + dir + " cannot be read: " + listed.error().text);
    // A script still gets one document: what is in the outbox is not known.
    if (json) {
      platform::WriteStdout("{\"outbox\":" + platform::JsonString(dir) +
                            ",\"error\":" + platform::JsonString(listed.error().text) +
                            ",\"entries\":null,\"count\":null,\"being_sent\":null,"
                            "\"bad\":null}\n");
    }
    return kExitFailed;
  }

  const int bad = CountBad(dir);
  const OutboxCount count = CountListed(*listed);
  std::string out;
  if (json) {
    out = "{\"outbox\":" + platform::JsonString(dir) + ",\"error\":null,\"entries\":[";
    for (std::size_t i = 0; i < listed->size(); ++i) {
      out += (i > 0 ? "," : "") + JsonEntry((*listed)[i], now);
    }
    out += "],\"count\":" + std::to_string(count.waiting) +
           ",\"being_sent\":" + std::to_string(count.being_sent) +
           ",\"bad\":" + std::to_string(bad) + "}\n";
  } else {
    for (const Listed& item : *listed) out += TextLine(item, now);
    out += CountLine(count) + "; " + std::to_string(bad) + " set aside in " +
           Shown(platform::path::Join({dir, "bad"})) + "\n";
  }
  platform::WriteStdout(out);
  return kExitOk;
}

}  // namespace crashreport::commands
