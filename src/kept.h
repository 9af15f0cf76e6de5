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

// Where a kept filing goes now: `root` / SafeUserName(the user it was kept under) / the name its
// run chose (the last element of the stored destination); straight into the root when no user
// name was known. Of the stored destination only that name is taken, and only when it is one
// chosen for its crash folder (UnusableKeptName).
std::string KeptFilingDestination(const outbox::Entry& entry, const std::string& root);

// Why a kept filing's source may not be filed: not an absolute path, naming no folder of its
// own, a link, or something other than a folder. Nothing when it is a folder or is gone.
std::optional<std::string> UnusableKeptSource(const std::string& source);

// Why a kept filing's stored name may not be filed under: the last element of its destination
// is not a name its run could have chosen for its crash folder (IsNameFor, dest_name.h), such as
// "..", a staging folder's name or another crash's. Nothing when it is.
std::optional<std::string> UnusableKeptName(const outbox::Entry& entry);

// Enforces the outbox's bounds before a pass over it, logging what was dropped.
void PruneOutbox(const outbox::Outbox& box);

// Retries the kept filings, oldest first, while `budget` lasts; a filing that has begun is
// finished. Each goes to KeptFilingDestination under this run's repository root (none: they
// wait). A filing done, or whose crash folder has gone, or whose destination now exists (its own
// copy: the name was chosen for it), or that failed for good, leaves the outbox (logged); one
// whose source or name is unusable (UnusableKeptSource, UnusableKeptName) is set aside in bad/;
// one that may pass later (the root missing, permission denied, a read-only share included)
// goes back with one try more. The message a filing carries goes ahead when the filing waits or
// is refused, with the line FilingNote gives. Entries held by live runs, this run's own filing
// among them, are left alone. Only log lines: nothing is posted.
// With outbox::Urgency::now, every kept filing is tried, due or not.
void RetryKeptFilings(const outbox::Outbox& box, const RunState& run, const Deadline& budget,
                      outbox::Urgency urgency = outbox::Urgency::by_backoff);

// Sends the kept messages whose webhook is configured and not in `skipped`, oldest first, each
// claimed once and sent at most 3 times, until `budget` is over: a delivered message goes, a
// refusal that will not pass drops it (logged), a 429 is waited out within the budget (each
// wait at least 1 s), and a message left undelivered waits for a later run. A webhook that gave
// no answer or a 5xx joins `skipped`: nothing more is sent to it in this run. Only log lines:
// the run's own answers alone go to standard output. With outbox::Urgency::now, every kept
// message is sent, due or not; a webhook in `skipped` still gets nothing.
void SendKeptMessages(const outbox::Outbox& box, const RunState& run, const Deadline& budget,
                      std::set<outbox::Webhook>& skipped,
                      outbox::Urgency urgency = outbox::Urgency::by_backoff);

// The pass over what earlier runs kept, the one that the crash run and --send-outbox both make:
// the bounds enforced, then the kept filings retried, then the kept messages sent, all within
// one budget of outbox_send_seconds (an exchange or a copy that has begun is finished).
// `skipped` and `urgency` as for SendKeptMessages.
void WorkOffOutbox(const outbox::Outbox& box, const RunState& run,
                   std::set<outbox::Webhook>& skipped,
                   outbox::Urgency urgency = outbox::Urgency::by_backoff);

}  // namespace crashreport
