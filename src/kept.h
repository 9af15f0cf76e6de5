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

// Keeps the run's own undelivered message for a later run, and logs that it did.
void KeepMessage(const outbox::Outbox& box, const RunState& run, const std::string& body,
                 const std::string& src_dir);

// Keeps the run's own filing of `src` at `dest` for a later run, with both paths made absolute,
// and logs that it did.
void KeepFiling(const outbox::Outbox& box, const std::string& src, const std::string& dest);

// Enforces the outbox's bounds before a pass over it, logging what was dropped.
void PruneOutbox(const outbox::Outbox& box);

// Retries the kept filings, oldest first, while `budget` lasts; a filing that has begun is
// finished. The entry for `own_destination` (the run's own filing, kept just now) waits for a
// later run. A filing done, or whose crash folder has gone, or whose destination now exists, or
// that failed for good, leaves the outbox (logged); one that may pass later goes back with one
// try more. Only log lines: nothing is posted.
void RetryKeptFilings(const outbox::Outbox& box, const RunState& run, const Deadline& budget,
                      const std::string& own_destination);

// Sends the kept messages whose webhook is configured and not in `skipped`, oldest first, each
// claimed once and sent at most 3 times, until `budget` is over: a delivered message goes, a
// refusal that will not pass drops it (logged), a 429 is waited out within the budget (each
// wait at least 1 s), and a message left undelivered waits for a later run. A webhook that gave
// no answer or a 5xx joins `skipped`: nothing more is sent to it in this run. Only log lines:
// the run's own answers alone go to standard output.
void SendKeptMessages(const outbox::Outbox& box, const RunState& run, const Deadline& budget,
                      std::set<outbox::Webhook>& skipped);

}  // namespace crashreport
