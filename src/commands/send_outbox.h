// `crashreport --send-outbox`: the outbox pass of a crash run, with no crash. For a scheduled
// task, so that a machine that does not crash still delivers what waits.
#pragma once

#include <string>
#include <vector>

namespace crashreport::commands {

// Prunes the outbox to its bounds, retries the kept filings, then sends the kept messages, within
// outbox_send_seconds, exactly as a crash run does after its own message; everything it does is
// logged on standard error. `args` are those after the command: "--now" sends every kept message
// and filing whatever its backoff (a webhook that fails in the pass still gets nothing more), and
// `--env-file <path>` gives the settings of a scheduled task (ApplyEnvFile). What is left waiting
// is logged with when the next entry is due, in RFC 3339 UTC. What is left is
// counted as --outbox counts it. Status 0 when nothing that could be sent is left waiting
// (messages for a webhook that is not configured here, entries of a newer format, entries that a
// live run is sending, and roll-ups that wait for their window to be over with no failed try do
// not count, and are logged, the roll-ups with when the next is due), 1 when something is left
// waiting or the outbox cannot be used, 2 for a usage error.
int SendOutbox(std::vector<std::string> args);

}  // namespace crashreport::commands
