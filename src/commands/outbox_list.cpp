// `crashreport --outbox`: the entries that wait, read as a later run would read them.
#include "commands/outbox_list.h"

#include <chrono>
#include <optional>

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

// One waiting entry as it is listed; `problem` set for one that cannot be read (the next pass
// sets it aside in bad/).
struct Listed {
  std::string name;
  std::optional<outbox::Entry> entry;
  std::string problem;
};

const char* KindName(outbox::EntryKind kind) {
  return kind == outbox::EntryKind::message ? "message" : "filing";
}

const char* WebhookName(outbox::Webhook webhook) {
  return webhook == outbox::Webhook::automation ? "automation" : "default";
}

// The time of the entry's next try, by the outbox's backoff: nothing when it is due at once.
std::optional<Clock::time_point> WhenNext(const outbox::Entry& entry) {
  if (!entry.last_try) return std::nullopt;
  return outbox::NextTry(entry);
}

// The entry's last error; empty when none.
std::string LastError(const outbox::Entry& entry) { return entry.last_error; }

std::string TextLine(const Listed& listed, Clock::time_point now) {
  if (!listed.entry) return "unreadable  " + listed.name + "  " + listed.problem + "\n";
  const outbox::Entry& entry = *listed.entry;
  std::string line = std::string(KindName(entry.kind)) + "  " + entry.crash_name;
  if (entry.kind == outbox::EntryKind::message) {
    line += "  webhook " + std::string(WebhookName(entry.webhook));
  } else {
    line += "  into " + entry.destination;
  }
  line += "  age " + FormatAge(now - entry.made) + "  tries " + std::to_string(entry.tries);
  const std::optional<Clock::time_point> next = WhenNext(entry);
  line += "  next try " + (next && *next > now ? FormatTime(*next) : std::string("now"));
  if (const std::string error = LastError(entry); !error.empty()) line += "  last error: " + error;
  return line + "\n";
}

std::string JsonEntry(const Listed& listed, Clock::time_point now) {
  using platform::JsonString;
  if (!listed.entry) {
    return "{\"name\":" + JsonString(listed.name) +
           ",\"unreadable\":" + JsonString(listed.problem) + "}";
  }
  const outbox::Entry& entry = *listed.entry;
  std::string json = "{\"name\":" + JsonString(listed.name) +
                     ",\"kind\":" + JsonString(KindName(entry.kind)) +
                     ",\"crash\":" + JsonString(entry.crash_name);
  if (entry.kind == outbox::EntryKind::message) {
    json += ",\"webhook\":" + JsonString(WebhookName(entry.webhook));
  } else {
    json += ",\"destination\":" + JsonString(entry.destination);
  }
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.made).count();
  json += ",\"made\":" + JsonString(outbox::FormatStamp(entry.made)) +
          ",\"age_seconds\":" + std::to_string(age < 0 ? 0 : age) +
          ",\"tries\":" + std::to_string(entry.tries);
  const std::optional<Clock::time_point> next = WhenNext(entry);
  json += ",\"next_try\":" + JsonString(outbox::FormatStamp(next && *next > now ? *next : now));
  const std::string error = LastError(entry);
  json += ",\"last_error\":" + (error.empty() ? std::string("null") : JsonString(error));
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

int ListOutbox(const std::vector<std::string>& args) {
  bool json = false;
  if (!ParseSwitches("--outbox", args, {{"--json", &json}})) return kExitUsage;
  RunState run;
  SetIdentity(run);
  std::vector<std::string> problems;
  run.settings = LoadRunSettings(problems);
  for (const std::string& problem : problems) platform::Log(problem);

  const std::string& dir = run.settings.outbox_dir;
  if (dir.empty()) {
    platform::WriteStdout(json ? "{\"outbox\":null,\"entries\":[],\"count\":0,\"bad\":0}\n"
                               : "the outbox is turned off (outbox_dir is empty)\n");
    return kExitOk;
  }
  platform::Result<outbox::Outbox> box =
      outbox::Outbox::Open(dir, run.run_id, [](const std::string& line) { platform::Log(line); });
  platform::Result<std::vector<std::string>> names =
      box ? box->List() : platform::Result<std::vector<std::string>>(box.error());
  if (!names) {
    platform::Log("outbox " + dir + " cannot be read: " + names.error().text);
    return kExitFailed;
  }

  std::vector<Listed> listed;
  for (const std::string& name : *names) {
    platform::Result<std::string> text = platform::fs::ReadFile(platform::path::Join({dir, name}));
    if (!text && text.error().kind == platform::ErrorKind::not_exist) continue;  // sent meanwhile
    platform::Result<outbox::Entry> entry =
        text ? outbox::DecodeEntry(*text) : platform::Result<outbox::Entry>(text.error());
    if (entry) {
      listed.push_back({name, std::move(*entry), {}});
    } else {
      listed.push_back({name, std::nullopt, entry.error().text});
    }
  }

  const Clock::time_point now = Clock::now();
  const int bad = CountBad(dir);
  int messages = 0;
  int filings = 0;
  for (const Listed& item : listed) {
    if (!item.entry) continue;
    ++(item.entry->kind == outbox::EntryKind::message ? messages : filings);
  }
  std::string out;
  if (json) {
    out = "{\"outbox\":" + platform::JsonString(dir) + ",\"entries\":[";
    for (std::size_t i = 0; i < listed.size(); ++i) {
      out += (i > 0 ? "," : "") + JsonEntry(listed[i], now);
    }
    out +=
        "],\"count\":" + std::to_string(listed.size()) + ",\"bad\":" + std::to_string(bad) + "}\n";
  } else {
    for (const Listed& item : listed) out += TextLine(item, now);
    out += std::to_string(listed.size()) + " waiting (" + std::to_string(messages) +
           (messages == 1 ? " message, " : " messages, ") + std::to_string(filings) +
           (filings == 1 ? " filing" : " filings") + "); " + std::to_string(bad) +
           " set aside in " + platform::path::Join({dir, "bad"}) + "\n";
  }
  platform::WriteStdout(out);
  return kExitOk;
}

}  // namespace crashreport::commands
