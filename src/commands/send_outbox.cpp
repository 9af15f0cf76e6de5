// `crashreport --send-outbox`: the crash run's outbox passes, and what they left.
#include "commands/send_outbox.h"

#include <optional>

#include "commands/common.h"
#include "commands/outbox_list.h"
#include "commands/schedule.h"
#include "delivery.h"
#include "kept.h"
#include "outbox/outbox.h"
#include "platform/log.h"
#include "run_state.h"

namespace crashreport::commands {
namespace {

// What is left in the outbox after the passes, counted as --outbox counts it.
struct Left {
  int sendable = 0;    // filings, and messages whose webhook is configured
  int no_webhook = 0;  // messages for a webhook this machine has not configured
  int being_sent = 0;  // claimed by a live run, which sends them or puts them back
  int newer = 0;       // of a newer format, left for the version that wrote them
  // Roll-ups whose window is not over yet by their own clock, none of whose tries failed: they
  // wait by design, not for a fault, and are not among the sendable ones.
  int rollups_later = 0;
  bool unknown = false;  // the outbox could not be listed
  // When the first of the sendable ones is due by its backoff; nothing when none is left.
  std::optional<outbox::Clock::time_point> next_due;
  // When the first of the roll-ups due later is due.
  std::optional<outbox::Clock::time_point> next_rollup;
};

// Whether `entry` is a roll-up that waits for its window to be over, with no failed try: one
// whose due time has not come by the time it has been seen waiting.
bool RollUpDueLater(const outbox::Entry& entry, outbox::Clock::time_point now) {
  return entry.kind == outbox::EntryKind::rollup && entry.last_error.empty() &&
         outbox::Waited(entry, now) < entry.due_after;
}

void Earliest(std::optional<outbox::Clock::time_point>& first, outbox::Clock::time_point when) {
  if (!first || when < *first) first = when;
}

Left CountLeft(const outbox::Outbox& box, const Settings& settings) {
  Left left;
  const outbox::Clock::time_point now = outbox::Clock::now();
  platform::Result<std::vector<outbox::Listed>> listed = box.Survey(now);
  if (!listed) {
    platform::Log("outbox: " + listed.error().text);
    left.unknown = true;
    return left;
  }
  left.being_sent = CountListed(*listed).being_sent;
  for (const outbox::Listed& item : *listed) {
    if (item.state != outbox::Listed::State::waiting) continue;
    // One that cannot be read is set aside by the next pass, and is not sendable either.
    if (!item.entry) {
      if (item.newer) ++left.newer;
      continue;
    }
    const outbox::Clock::time_point due = now + outbox::UntilDue(*item.entry, now);
    if (item.entry->kind == outbox::EntryKind::message &&
        !WebhookUrl(settings, item.entry->webhook)) {
      ++left.no_webhook;
    } else if (RollUpDueLater(*item.entry, now)) {
      ++left.rollups_later;
      Earliest(left.next_rollup, due);
    } else {
      ++left.sendable;
      Earliest(left.next_due, due);
    }
  }
  return left;
}

// "outbox: 2 left waiting for a later run; the next is due at 2026-05-01T10:21:30Z (crashreport
// --send-outbox --now sends them at once)"
std::string LeftLine(const Left& left, outbox::Urgency urgency) {
  std::string line = "outbox: " + std::to_string(left.sendable) + " left waiting for a later run";
  if (urgency == outbox::Urgency::now || !left.next_due) return line;
  if (*left.next_due <= outbox::Clock::now()) {
    line += "; the next is due now";
  } else {
    line += "; the next is due at " + FormatTime(*left.next_due);
  }
  return line + " (crashreport --send-outbox --now sends " + (left.sendable == 1 ? "it" : "them") +
         " at once)";
}

// "2 roll-ups due later, the next at 2026-05-01T10:30:30Z, once its window is over"
std::string RollUpsText(const Left& left) {
  std::string line = std::to_string(left.rollups_later) +
                     (left.rollups_later == 1 ? " roll-up due later" : " roll-ups due later");
  if (left.next_rollup) line += ", the next at " + FormatTime(*left.next_rollup);
  return line + ", once its window is over";
}

}  // namespace

int SendOutbox(std::vector<std::string> args) {
  // The scheduled task's settings, before anything reads the environment.
  if (!ApplyEnvFile("--send-outbox", args)) return kExitUsage;
  bool now = false;
  if (!ParseSwitches("--send-outbox", args, {{"--now", &now}})) return kExitUsage;
  const outbox::Urgency urgency = now ? outbox::Urgency::now : outbox::Urgency::by_backoff;
  RunState run;
  SetIdentity(run);
  std::vector<std::string> problems;
  run.settings = LoadRunSettings(problems);
  platform::SetLogFile(run.settings.log_file.value_or(""), run.run_id);
  platform::LogToFile(now ? "command: --send-outbox --now" : "command: --send-outbox");
  for (const std::string& problem : problems) platform::Log(problem);
  for (const std::string& warning : run.settings.warnings) platform::Log(warning);

  if (run.settings.outbox_dir.empty()) {
    platform::Log("the outbox is turned off (outbox_dir is empty); nothing to send");
    return kExitOk;
  }
  std::string why_none;
  std::optional<outbox::Outbox> box = OpenOutbox(run, why_none);  // logs why not
  if (!box) return kExitFailed;

  std::set<outbox::Webhook> skipped;
  WorkOffOutbox(*box, run, skipped, urgency);

  const Left left = CountLeft(*box, run.settings);
  if (left.no_webhook > 0) {
    platform::Log("outbox: " + std::to_string(left.no_webhook) +
                  " message(s) wait for a webhook that is not configured here");
  }
  if (left.newer > 0) {
    platform::Log(
        "outbox: " + std::to_string(left.newer) +
        (left.newer == 1 ? " entry of a newer format is" : " entries of a newer format are") +
        " left for a newer version of crashreport");
  }
  if (left.being_sent > 0) {
    platform::Log("outbox: " + std::to_string(left.being_sent) + " being sent by another run");
  }
  const std::string later = left.rollups_later > 0 ? "; " + RollUpsText(left) : "";
  if (left.unknown) return kExitFailed;
  if (left.sendable > 0) {
    platform::Log(LeftLine(left, urgency) + later);
    return kExitFailed;
  }
  if (!later.empty()) platform::Log("outbox: nothing left waiting" + later);
  return kExitOk;
}

}  // namespace crashreport::commands
