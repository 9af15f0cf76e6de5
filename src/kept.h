// Work kept for a later run: the run's own unfinished work goes into the outbox, and the passes
// over what earlier runs kept (kept filings, then kept messages).
#pragma once

#include <optional>
#include <set>
#include <string>
#include "delivery.h"
#include "outbox/outbox.h"
#include "run_state.h"

namespace crashreport {

// The run's outbox; nothing when it is turned off, or cannot be used (then logged once), and
// `why_none` says which: "the outbox is off", "outbox /x cannot be used: <reason>".
std::optional<outbox::Outbox> OpenOutbox(const RunState& run, std::string& why_none);

// The message that a filing entry carries, as a message entry of its own (tries as the filing's).
outbox::Entry MessageOnly(const outbox::Entry& filing);
// The filing entry without the message it carried (delivered, or refused for good).
outbox::Entry FilingOnly(const outbox::Entry& filing);

// A filing that waits lets the message it carries go ahead: `message` is kept as an entry of its
// own, then `held` stands for the filing alone, to be released by the caller. Where the message
// cannot be kept apart (logged), it stays with the filing. A run stopped between the two leaves
// the message twice, never lost.
void KeepMessageApart(const outbox::Outbox& box, outbox::Claimed& held,
                      const outbox::Entry& message);

// Where a kept filing goes now: `root` / SafeUserName(the user it was kept under) / the base
// name of its source; straight into the root when no user name was known. The stored
// destination itself is never obeyed.
std::string KeptFilingDestination(const outbox::Entry& entry, const std::string& root);

// Why a kept filing's source may not be filed: not an absolute path, naming no folder of its
// own, a link, or something other than a folder. Nothing when it is a folder or is gone.
std::optional<std::string> UnusableKeptSource(const std::string& source);

// Enforces the outbox's bounds before a pass over it, logging what was dropped.
void PruneOutbox(const outbox::Outbox& box);

// Retries the kept filings, oldest first, while `budget` lasts; a filing that has begun is
// finished. Each goes to KeptFilingDestination under this run's repository root (none: they
// wait). A filing done, or whose crash folder has gone, or whose destination now exists, or that
// failed for good, leaves the outbox (logged); one whose source is unusable (UnusableKeptSource)
// is set aside in bad/; one that may pass later (the root missing included) goes back with one
// try more. Entries held by live runs, this run's own filing among them, are left alone. Only
// log lines: nothing is posted.
void RetryKeptFilings(const outbox::Outbox& box, const RunState& run, const Deadline& budget);

// Sends the kept messages whose webhook is configured and not in `skipped`, oldest first, each
// claimed once and sent at most 3 times, until `budget` is over: a delivered message goes, a
// refusal that will not pass drops it (logged), a 429 is waited out within the budget (each
// wait at least 1 s), and a message left undelivered waits for a later run. A webhook that gave
// no answer or a 5xx joins `skipped`: nothing more is sent to it in this run. Only log lines:
// the run's own answers alone go to standard output.
void SendKeptMessages(const outbox::Outbox& box, const RunState& run, const Deadline& budget,
                      std::set<outbox::Webhook>& skipped);

// The pass over what earlier runs kept, the one that the crash run and --send-outbox both make:
// the bounds enforced, then the kept filings retried, then the kept messages sent, all within
// one budget of outbox_send_seconds (an exchange or a copy that has begun is finished).
// `skipped` as for SendKeptMessages.
void WorkOffOutbox(const outbox::Outbox& box, const RunState& run,
                   std::set<outbox::Webhook>& skipped);

}  // namespace crashreport
