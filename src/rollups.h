// Grouping as the run and the outbox pass use it: a crash run joins its signature's group on the
// share, and the pass posts each group's roll-up once its window is over.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "delivery.h"
#include "grouping/groups.h"
#include "outbox/outbox.h"
#include "run_state.h"

namespace crashreport {

// The line a window's full message carries.
inline constexpr char kLaterCrashesNote[] =
    "Later crashes with this call stack are counted and posted together.";

// A roll-up due is looked at again this long after its window is over by the share's time, so
// that a record written at the very end is in place.
inline constexpr std::chrono::seconds kRollUpSlack{30};

// The signature of the run's crash, when grouping is on and the crash has one: its call stack
// holds a frame that counts, and the diagnostics tool did not fail. Nothing otherwise.
std::optional<std::string> CrashSignature(const RunState& run, const std::string& callstack,
                                          bool tool_failed);

// The crash as a group's record counts it.
grouping::Record OwnRecord(const RunState& run, const std::string& link,
                           const std::string& crash_name);

// The roll-up due that a run keeps for its record `joined` in `signature`'s group.
outbox::Entry RollUpEntry(const RunState& run, const std::string& signature,
                          const grouping::Joined& joined, const std::string& crash_name);

// The message of a claimed roll-up: the lead's full message with the count when it is among
// the records, else the roll-up's own.
std::string RollUpBody(const grouping::RollUp& rollup);

// Posts the roll-ups due in `box`, oldest first, while `budget` lasts: each looks at its group on
// the share; one whose record has been posted retires; one whose window is not over by the
// share's time waits until it is; else the window's records are claimed and posted as one
// message, and go once the webhook took it. A webhook in `skipped` gets nothing; one that gives
// no answer or a 5xx joins it. Only log lines. With outbox::Urgency::now, a roll-up need not be
// due by its own clock, but its window must still be over.
void SendRollUps(const outbox::Outbox& box, const RunState& run, const Deadline& budget,
                 std::set<outbox::Webhook>& skipped,
                 outbox::Urgency urgency = outbox::Urgency::by_backoff);

}  // namespace crashreport
