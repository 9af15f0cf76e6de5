// Grouping in the run and in the outbox pass.
#include "rollups.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "grouping/signature.h"
#include "message.h"
#include "platform/log.h"
#include "platform/path.h"

namespace crashreport {
namespace {

namespace http = platform::http;
using grouping::Clock;

// "14:02" in UTC, with the date before it when `with_date`.
std::string ClockText(Clock::time_point when, bool with_date) {
  // Whole UTC days are taken off; the time of day is floored to minutes, so 14:02:59 reads
  // "14:02".
  const auto days = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::minutes>(when - days)};
  char text[40];
  if (with_date) {
    // With the date, the year-month-day comes before the hours and minutes, each zero-padded.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long long>(time.hours().count()),
                  static_cast<long long>(time.minutes().count()));
  } else {
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(time.hours().count()),
                  static_cast<long long>(time.minutes().count()));
  }
  return text;
}

// "14:02–14:12 UTC", "14:02 UTC", or with dates when the records span more than one day.
std::string Span(const std::vector<grouping::Record>& records) {
  // No records give an empty span.
  if (records.empty()) return "";
  // The earliest and latest records by `when` are the two ends of the span.
  const auto [first, last] = std::minmax_element(
      records.begin(), records.end(),
      [](const grouping::Record& a, const grouping::Record& b) { return a.when < b.when; });
  // When the ends fall on different UTC days, both ends carry their date.
  const bool one_day = std::chrono::floor<std::chrono::days>(first->when) ==
                       std::chrono::floor<std::chrono::days>(last->when);
  const std::string from = ClockText(first->when, !one_day);
  const std::string to = ClockText(last->when, !one_day);
  // Ends in the same minute print once; otherwise they are joined by the UTF-8 bytes of an en
  // dash.
  return (from == to ? from : from + "\xE2\x80\x93" + to) + " UTC";
}

// Adds `value` to `values` unless it is there already or empty.
void AddOnce(std::vector<std::string>& values, const std::string& value) {
  // A linear search keeps values in first-seen order.
  if (!value.empty() && std::find(values.begin(), values.end(), value) == values.end()) {
    values.push_back(value);
  }
}

}  // namespace

std::optional<std::string> CrashSignature(const RunState& run, const std::string& callstack,
                                          bool tool_failed) {
  // No signature when grouping is off (a window of zero or less minutes), when the tool failed, or
  // when no webhook URL can be chosen.
  if (run.settings.group_window_minutes <= 0 || tool_failed) return std::nullopt;
  platform::Result<std::string> url = ChooseWebhookUrl(run);
  if (!url) return std::nullopt;
  return grouping::Signature(*url, callstack, run.settings.group_frames,
                             run.settings.group_skip_frames);
}

grouping::Record OwnRecord(const RunState& run, const std::string& link,
                           const std::string& crash_name) {
  // Only this run's user, host, build, link and crash name are set here; other fields keep their
  // defaults.
  grouping::Record record;
  record.user = run.username;
  record.host = run.hostname;
  record.build = run.buildVersion;
  record.link = link;
  record.crash = crash_name;
  return record;
}

outbox::Entry RollUpEntry(const RunState& run, const std::string& signature,
                          const grouping::Joined& joined, const std::string& crash_name) {
  outbox::Entry entry;
  entry.kind = outbox::EntryKind::rollup;
  entry.made = std::chrono::system_clock::now();
  entry.crash_name = crash_name;
  entry.webhook = OwnWebhook(run);
  entry.signature = signature;
  entry.window = joined.window;
  entry.record = joined.record;
  // The entry is not due until its window is over plus kRollUpSlack.
  entry.due_after = joined.until_over + kRollUpSlack;
  return entry;
}

std::string RollUpBody(const grouping::RollUp& rollup) {
  RollUpMessage message;
  // `more` counts every record; `machines` counts distinct hosts, and an empty host counts once as
  // "?".
  message.more = rollup.records.size();
  std::vector<std::string> machines;
  for (const grouping::Record& record : rollup.records) {
    AddOnce(machines, record.host.empty() ? "?" : record.host);
    AddOnce(message.builds, record.build);
    AddOnce(message.users, record.user);
    if (!record.link.empty()) message.links.emplace_back(record.link, record.crash);
  }
  message.machines = machines.size();
  message.span = Span(rollup.records);
  message.top_frame = rollup.lead.top_frame;
  // With with_full and a lead message, the lead message is sent, with the roll-up added when there
  // are records; otherwise the short roll-up JSON is built.
  if (rollup.with_full && !rollup.lead.message.empty()) {
    return rollup.records.empty() ? rollup.lead.message : AddRollUp(rollup.lead.message, message);
  }
  return BuildRollUpJson(message);
}

void SendRollUps(const outbox::Outbox& box, const RunState& run, const Deadline& budget,
                 std::set<outbox::Webhook>& skipped, outbox::Urgency urgency) {
  const std::string& root = run.settings.repository_root;
  // Without a repository root there is no group share to read, so nothing is sent.
  if (root.empty()) return;
  std::set<std::string> tried;  // each roll-up is looked at once a run
  // Claims one due roll-up at a time until the budget passes, none is left or the outbox fails.
  // Each claimed entry is retired, released to wait, or rescheduled.
  while (!budget.Passed()) {
    const auto now = std::chrono::system_clock::now();
    platform::Result<std::optional<outbox::Claimed>> claimed = box.ClaimNext(
        now,
        [&](const outbox::Entry& entry) {
          // Only roll-ups whose webhook is not skipped, whose URL resolves and that were not tried
          // yet this call are claimed.
          return entry.kind == outbox::EntryKind::rollup &&
                 !skipped.contains(ResolveWebhook(run.settings, entry.webhook)) &&
                 WebhookUrl(run.settings, entry.webhook).ok() &&
                 !tried.contains(entry.signature + " " + entry.record);
        },
        urgency);
    if (!claimed) {
      platform::Log("outbox: " + claimed.error().text);
      return;
    }
    if (!*claimed) return;
    outbox::Claimed& held = **claimed;
    outbox::Entry& entry = held.entry;
    // Marked before any outcome, so a released entry is not claimed again in the same loop.
    tried.insert(entry.signature + " " + entry.record);
    const std::string what = "the roll-up of " + entry.signature + " for " + entry.crash_name;
    // Back for a later pass, with a try counted and `why` said.
    const auto wait = [&](const std::string& why) {
      // A failed release is only logged; the loop goes on.
      if (platform::Result<void> back = box.Release(held, why, std::chrono::system_clock::now());
          !back) {
        platform::Log("outbox: " + back.error().text);
      }
      platform::Log("outbox: " + what + " waits: " + std::string(why));
    };
    const auto retire = [&](const std::string& why) {
      // Done takes the entry out of the outbox; a failure is only logged.
      if (platform::Result<void> done = box.Done(held); !done) {
        platform::Log("outbox: " + done.error().text);
      }
      platform::Log("outbox: " + what + " is done: " + std::string(why));
    };

    platform::Result<grouping::Group> group =
        grouping::Group::Open(root, entry.signature, run.run_id);
    // An open failure is carried into `holds`, so one check covers both.
    platform::Result<bool> holds =
        group ? group->Holds(entry.record) : platform::Result<bool>(group.error());
    if (!holds) {
      wait(holds.error().text);
      continue;
    }
    // Its crash posted, the entry still looks over its window once that is over before it
    // retires: a record left there by a run killed before it kept its own roll-up due is
    // counted by no other entry. Whatever stops it from posting then retires it instead.
    const bool posted = !*holds;
    // Once the crash is posted, any reason to wait retires the entry instead.
    const auto wait_unless_posted = [&](const std::string& why) {
      if (posted) {
        retire("its crash was posted");
      } else {
        wait(why);
      }
    };
    platform::Result<std::optional<grouping::Window>> window = group->Read(entry.window);
    platform::Result<Clock::time_point> share_now = group->Now();
    if (!window || !share_now) {
      wait_unless_posted(!window ? window.error().text : share_now.error().text);
      continue;
    }
    if (!*window) {
      wait_unless_posted("window " + grouping::WindowName(entry.window) +
                         " has no lead on the share");
      continue;
    }
    // The window is judged by the share's clock, not this machine's.
    if ((*window)->OpenAt(*share_now)) {
      // Not over by the share's time: due again when it is, by this machine's clock.
      const auto left = std::chrono::ceil<std::chrono::seconds>((*window)->End() - *share_now);
      outbox::Entry later = entry;
      outbox::See(later, now);
      later.due_after = later.waited + left + kRollUpSlack;
      if (platform::Result<void> back = box.Replace(held, later); !back) {
        platform::Log("outbox: " + back.error().text);
      }
      platform::Log("outbox: " + what + " waits " + std::to_string(left.count()) +
                    " s more: its window is not over by the share's time");
      continue;
    }
    const std::string url = *WebhookUrl(run.settings, entry.webhook);
    // Posts only when the hash of the URL in effect here equals the one recorded for the window's
    // lead.
    if (grouping::WebhookHash(url) != (*window)->lead.webhook_hash) {
      wait_unless_posted(
          "the webhook in effect here is not the one its call stack's group posts to");
      continue;
    }
    platform::Result<grouping::RollUp> rollup = group->Claim(entry.window);
    if (!rollup) {
      wait_unless_posted(rollup.error().text);
      continue;
    }
    if (rollup->claims.empty()) {
      // Nothing left to count, or what is left is claimed by a live run, which posts it now.
      wait_unless_posted("another run is posting it");
      continue;
    }
    const std::string body = RollUpBody(*rollup);
    platform::Log("outbox: posting " + what + ": " + std::to_string(rollup->records.size()) +
                  " crashes counted" +
                  (rollup->with_full ? ", with the window's full message" : ""));
    const platform::Result<http::Response> outcome = PostKept(run, url, body, budget);
    const Verdict verdict = Judge(outcome);
    // Delivered or refused, the claimed records are marked posted. The entry then retires only
    // when the group no longer holds its own record, and an error reading that keeps it waiting.
    if (verdict == Verdict::delivered || verdict == Verdict::refused) {
      // A refusal a later run would meet again: the roll-up goes, as a refused message does.
      if (platform::Result<void> gone = group->Posted(*rollup); !gone) {
        platform::Log("outbox: " + gone.error().text);
      }
      platform::Log(verdict == Verdict::delivered
                        ? "outbox: posted " + what
                        : "outbox: dropped " + what + ": " +
                              RefusalText(*outcome).value_or(outcome->status_text));
      platform::Result<bool> still = group->Holds(entry.record);
      if (still && !*still) {
        retire("its crash was posted");
      } else {
        wait("its crash is still to be posted");
      }
      continue;
    }
    // Any other outcome unclaims the records, so a later pass can claim them again.
    if (platform::Result<void> back = group->Unclaim(*rollup); !back) {
      platform::Log("outbox: " + back.error().text);
    }
    wait(outcome ? outcome->status_text : outcome.error().text);
    // A webhook found down joins `skipped`, which the claim filter checks, so its other roll-ups
    // are passed over.
    if (IsDown(outcome)) skipped.insert(ResolveWebhook(run.settings, entry.webhook));
  }
}

}  // namespace crashreport
