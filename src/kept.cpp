// Work kept for a later run: the run's own undelivered message goes into the outbox, and every
// run sends what earlier runs kept there.
#include <algorithm>
#include <chrono>
#include <set>

#include "delivery.h"
#include "dest_name.h"
#include "filing.h"
#include "kept.h"
#include "message.h"
#include "platform/fs/fs.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/system/system.h"
#include "platform/text.h"
#include "rollups.h"
#include "run_state.h"

namespace crashreport {
namespace {

namespace http = platform::http;
namespace fs = platform::fs;

// "12 s", "5 min", "3 h", "2 d": how long ago an entry was made.
std::string Age(std::chrono::system_clock::duration age) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  if (seconds < 120) return std::to_string(std::max<long long>(seconds, 0)) + " s";
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

bool Delivered(const platform::Result<http::Response>& outcome) {
  return outcome && Accepted(*outcome);
}

// What tells a kept message apart within one run: when it was made, and for which crash.
std::string TriedKey(const outbox::Entry& entry) {
  return outbox::FormatStamp(entry.made) + " " + entry.crash_name;
}

// The message that a filing entry carries, due at once: it was never tried.
outbox::Entry DueMessage(const outbox::Entry& filing) {
  outbox::Entry message = MessageOnly(filing);
  message.tries = 0;
  message.last_try.reset();
  message.waited_at_last_try = std::chrono::seconds(0);
  message.last_error.clear();
  return message;
}

// What an outcome was, for a log line: the status, or the error's text.
std::string Outcome(const platform::Result<http::Response>& outcome) {
  return outcome ? outcome->status_text : outcome.error().text;
}

}  // namespace

std::optional<outbox::Outbox> OpenOutbox(const RunState& run, std::string& why_none) {
  if (run.settings.outbox_dir.empty()) {
    why_none = "the outbox is off";
    return std::nullopt;
  }
  platform::Result<outbox::Outbox> box = outbox::Outbox::Open(
      run.settings.outbox_dir, run.run_id, [](const std::string& line) { platform::Log(line); });
  if (!box) {
    platform::Log("outbox " + run.settings.outbox_dir +
                  " cannot be used; nothing is kept or sent from it: " + box.error().text);
    why_none = "outbox " + run.settings.outbox_dir + " cannot be used: " + box.error().text;
    return std::nullopt;
  }
  return std::move(*box);
}

outbox::Entry MessageOnly(const outbox::Entry& filing) {
  outbox::Entry message = filing;
  message.kind = outbox::EntryKind::message;
  message.with_message = false;
  message.source.clear();
  message.destination.clear();
  message.user.clear();
  return message;
}

outbox::Entry FilingOnly(const outbox::Entry& filing) {
  outbox::Entry only = filing;
  only.with_message = false;
  only.webhook = outbox::Webhook::default_webhook;
  only.body.clear();
  return only;
}

void KeepMessageApart(const outbox::Outbox& box, outbox::Claimed& held,
                      const outbox::Entry& message) {
  if (!held.entry.with_message) return;
  if (platform::Result<std::string> kept = box.Keep(message); !kept) {
    platform::Log("outbox: the message for " + held.entry.crash_name +
                  " stays with its filing: " + kept.error().text);
    return;
  }
  held.entry = FilingOnly(held.entry);
}

std::string KeptFilingDestination(const outbox::Entry& entry, const std::string& root) {
  // An empty user is a run that knew no user name: it filed straight into the root.
  // As the run chose it: FilingName keeps the groups' folder's name off the share, and turns a
  // name stored by a version that did not into the one this version files under.
  const std::string name =
      FilingName(UnusableKeptName(entry) ? platform::path::Base(entry.source)
                                         : platform::path::Base(entry.destination));
  return platform::path::Join({UserFolder(root, entry.user), name});
}

std::optional<std::string> UnusableKeptSource(const std::string& source) {
  platform::Result<std::string> absolute = fs::Absolute(source);
  if (source.empty() || !absolute || *absolute != platform::path::Clean(source)) {
    return "its crash folder " + source + " is not an absolute path";
  }
  if (UncopyableSourceReason(source)) {
    return "its crash folder " + source + " names no folder of its own";
  }
  platform::Result<fs::FileInfo> info = fs::Lstat(source);
  if (info && info->type == fs::FileType::symlink) {
    return "its crash folder " + source + " is a link";
  }
  if (info && info->type != fs::FileType::directory) {
    return "its crash folder " + source + " is not a folder";
  }
  return std::nullopt;
}

std::optional<std::string> UnusableKeptName(const outbox::Entry& entry) {
  const std::string name = FilingName(platform::path::Base(entry.destination));
  if (IsNameFor(name, platform::path::Base(entry.source))) return std::nullopt;
  return "its destination's name " + platform::Quote(name) + " is not one chosen for " +
         platform::Quote(platform::path::Base(entry.source));
}

void PruneOutbox(const outbox::Outbox& box) {
  if (platform::Result<std::vector<outbox::Dropped>> dropped =
          box.Prune(std::chrono::system_clock::now())) {
    for (const outbox::Dropped& entry : *dropped) platform::Log(entry.Describe());
  } else {
    platform::Log("outbox: " + dropped.error().text);
  }
}

void RetryKeptFilings(const outbox::Outbox& box, const RunState& run, const Deadline& budget,
                      outbox::Urgency urgency) {
  const std::string& root = run.settings.repository_root;
  // Without a repository root, kept filings wait for a run that has one; the messages they carry
  // go ahead, due at once.
  if (root.empty()) {
    std::set<std::string> seen;
    while (!budget.Passed()) {
      platform::Result<std::optional<outbox::Claimed>> claimed = box.ClaimNext(
          std::chrono::system_clock::now(),
          [&](const outbox::Entry& entry) {
            return entry.with_message && !seen.contains(TriedKey(entry));
          },
          urgency);
      if (!claimed || !*claimed) return;
      outbox::Claimed& held = **claimed;
      seen.insert(TriedKey(held.entry));
      KeepMessageApart(box, held, DueMessage(held.entry));
      if (platform::Result<void> back = box.Replace(held, held.entry); !back) {
        platform::Log("outbox: " + back.error().text);
      }
    }
    return;
  }
  // Each is tried once a run: one that failed goes back, and is not claimed again.
  std::set<std::string> tried;
  const auto retryable = [&](const outbox::Entry& entry) {
    return entry.kind == outbox::EntryKind::filing && !tried.contains(entry.source);
  };
  while (!budget.Passed()) {
    const auto now = std::chrono::system_clock::now();
    platform::Result<std::optional<outbox::Claimed>> claimed =
        box.ClaimNext(now, retryable, urgency);
    if (!claimed) {
      platform::Log("outbox: " + claimed.error().text);
      return;
    }
    if (!*claimed) return;
    outbox::Claimed& held = **claimed;
    const outbox::Entry& entry = held.entry;
    tried.insert(entry.source);
    // The message the filing carries, due at once, with the line that says why nothing is
    // filed (FilingNote) when there is one.
    const auto due_message = [&](const std::optional<std::string>& note) {
      outbox::Entry message = DueMessage(entry);
      if (note && entry.with_message) message.body = AddNote(message.body, *note);
      return message;
    };
    // The filing is over: the entry goes, or, when it carries the message that announces the
    // crash, goes back as that message, due at once, for the message pass.
    const auto over = [&](const std::optional<std::string>& note = std::nullopt) {
      if (!entry.with_message) {
        if (platform::Result<void> done = box.Done(held); !done) {
          platform::Log("outbox: " + done.error().text);
        }
        return;
      }
      if (platform::Result<void> back = box.Replace(held, due_message(note)); !back) {
        platform::Log("outbox: " + back.error().text);
      }
    };
    const auto drop = [&](const std::string& why,
                          const std::optional<std::string>& note = std::nullopt) {
      std::string line = "outbox: dropped the filing of " + entry.crash_name;
      line += ": ";
      line += why;
      over(note);
      platform::Log(line);
    };
    // The filing waits; the message it carries goes ahead, due at once, for the message pass,
    // saying why its crash is not filed yet: a crash is announced whatever becomes of its copy.
    const auto wait = [&](const platform::Error& why) {
      KeepMessageApart(box, held, due_message(FilingNote(why, true)));
      if (platform::Result<void> back = box.Release(held, why.text, now); !back) {
        platform::Log("outbox: " + back.error().text);
      }
      platform::Log("outbox: the filing of " + entry.crash_name +
                    " waits for a later run: " + why.text);
    };

    // The entry says only what to file and under which name: where it goes is worked out again
    // from this run's root, never taken from the entry.
    std::optional<std::string> unusable = UnusableKeptSource(entry.source);
    if (!unusable) unusable = UnusableKeptName(entry);
    if (unusable) {
      // The crash is still announced.
      KeepMessageApart(box, held, DueMessage(entry));
      if (platform::Result<void> aside = box.SetAside(held, *unusable, now); !aside) {
        platform::Log("outbox: " + aside.error().text);
      }
      continue;
    }
    if (platform::Result<fs::FileInfo> gone = fs::Lstat(entry.source);
        !gone && gone.error().kind == platform::ErrorKind::not_exist) {
      drop("its crash folder " + entry.source + " is gone");
      continue;
    }
    const std::string destination = KeptFilingDestination(entry, root);
    if (std::optional<platform::Error> missing = MissingRoot(root)) {
      wait(*missing);
      continue;
    }
    platform::Log("outbox: filing " + entry.crash_name + " into " + destination + ", kept " +
                  Age(now - entry.made) + " ago");
    // The copy runs to its end: the budget only decides whether a filing starts.
    platform::Result<void> filed = FileCrash(entry.source, root, destination, run.run_id);
    if (filed) {
      std::string line = "outbox: filed " + entry.crash_name;
      line += " into ";
      line += destination;
      over();
      platform::Log(line);
      continue;
    }
    if (filed.error().kind == platform::ErrorKind::exists) {
      drop(destination + " already exists");
      continue;
    }
    if (!FilingMayPassLater(filed.error(), entry.source)) {
      drop(filed.error().text, FilingNote(filed.error(), false));
      continue;
    }
    wait(filed.error());
  }
}

void SendKeptMessages(const outbox::Outbox& box, const RunState& run, const Deadline& budget,
                      std::set<outbox::Webhook>& skipped, outbox::Urgency urgency) {
  // Each entry is claimed once a run; one put back is not claimed again.
  std::set<std::string> tried;
  // Messages for a webhook that is not configured stay for a run that has it, and those for a
  // webhook that is down in this run stay for a later run. One kept for the automation webhook
  // goes to the default one when this machine has no automation webhook.
  const auto sendable = [&](const outbox::Entry& entry) {
    return entry.kind == outbox::EntryKind::message &&
           !skipped.contains(ResolveWebhook(run.settings, entry.webhook)) &&
           WebhookUrl(run.settings, entry.webhook).ok();
  };
  while (!budget.Passed()) {
    const auto now = std::chrono::system_clock::now();
    platform::Result<std::optional<outbox::Claimed>> claimed = box.ClaimNext(
        now,
        [&](const outbox::Entry& entry) {
          return sendable(entry) && !tried.contains(TriedKey(entry));
        },
        urgency);
    if (!claimed) {
      platform::Log("outbox: " + claimed.error().text);
      return;
    }
    if (!*claimed) return;
    outbox::Claimed& held = **claimed;
    tried.insert(TriedKey(held.entry));
    const std::string& crash = held.entry.crash_name;
    const std::string url = *WebhookUrl(run.settings, held.entry.webhook);
    platform::Log("outbox: sending the message for " + crash + ", kept " +
                  Age(now - held.entry.made) + " ago");
    const platform::Result<http::Response> outcome = PostKept(run, url, held.entry.body, budget);

    if (Delivered(outcome)) {
      if (platform::Result<void> done = box.Done(held); !done) {
        platform::Log("outbox: " + done.error().text);
      }
      platform::Log("outbox: delivered the message for " + crash);
      continue;
    }
    if (Judge(outcome) == Verdict::refused) {
      // A refusal a later run would meet again: a person must look at the webhook.
      if (platform::Result<void> done = box.Done(held); !done) {
        platform::Log("outbox: " + done.error().text);
      }
      platform::Log("outbox: dropped the message for " + crash + ": " +
                    RefusalText(*outcome).value_or(outcome->status_text));
      continue;
    }
    // Busy, down, or a webhook that is itself wrong: this one waits for a later run. A webhook
    // that gave no answer, a 5xx or a sign that it is wrong gets nothing more in this run; the
    // messages for the other webhook still go.
    if (platform::Result<void> back =
            box.Release(held, outcome ? outcome->status_text : "no answer from the webhook",
                        std::chrono::system_clock::now());
        !back) {
      platform::Log("outbox: " + back.error().text);
    }
    if (Judge(outcome) == Verdict::webhook_wrong) {
      platform::Log("outbox: the message for " + crash +
                    " waits until the webhook is fixed: " + Outcome(outcome));
    } else {
      platform::Log("outbox: the message for " + crash +
                    " waits for a later run: " + Outcome(outcome));
    }
    if (IsDown(outcome)) skipped.insert(ResolveWebhook(run.settings, held.entry.webhook));
  }
}

void WorkOffOutbox(const outbox::Outbox& box, const RunState& run,
                   std::set<outbox::Webhook>& skipped, outbox::Urgency urgency) {
  const Deadline budget = Deadline::After(run.settings.outbox_send_seconds);
  PruneOutbox(box);
  RetryKeptFilings(box, run, budget, urgency);
  SendKeptMessages(box, run, budget, skipped, urgency);
  SendRollUps(box, run, budget, skipped, urgency);
}

}  // namespace crashreport
