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
  int sendable = 0;      // filings, and messages whose webhook is configured
  int no_webhook = 0;    // messages for a webhook this machine has not configured
  int being_sent = 0;    // claimed by a live run, which sends them or puts them back
  int newer = 0;         // of a newer format, left for the version that wrote them
  int rollups = 0;       // roll-ups whose window is not over
  bool unknown = false;  // the outbox could not be listed
  // When the first of the sendable ones is due by its backoff; nothing when none is left.
  std::optional<outbox::Clock::time_point> next_due;
};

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
    // A roll-up whose window is not over is not waiting yet: a pass after the window's end
    // posts it.
    if (item.entry->kind == outbox::EntryKind::rollup &&
        outbox::Waited(*item.entry, now) < item.entry->due_after) {
      ++left.rollups;
      continue;
    }
    if (item.entry->kind == outbox::EntryKind::message &&
        !WebhookUrl(settings, item.entry->webhook)) {
      ++left.no_webhook;
    } else {
      ++left.sendable;
      const outbox::Clock::time_point due = now + outbox::UntilDue(*item.entry, now);
      if (!left.next_due || due < *left.next_due) left.next_due = due;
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
  if (left.rollups > 0) {
    platform::Log("outbox: " + std::to_string(left.rollups) +
                  (left.rollups == 1 ? " roll-up is not due until its window is over"
                                     : " roll-ups are not due until their windows are over"));
  }
  if (left.being_sent > 0) {
    platform::Log("outbox: " + std::to_string(left.being_sent) + " being sent by another run");
  }
  if (left.unknown) return kExitFailed;
  if (left.sendable > 0) {
    platform::Log(LeftLine(left, urgency));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace crashreport::commands
