// `crashreport --outbox [--json]`: what waits in the outbox, one entry a line, oldest first.
#pragma once

#include <string>
#include <vector>

#include "outbox/outbox.h"

namespace crashreport::commands {

// Lists the entries in the outbox, oldest first, those waiting and those that a live run is
// sending now, each with its kind, its crash folder's name, its webhook (default or automation)
// or its destination, the time it has been seen waiting, its tries, its next try (or "being
// sent") and its last error; a roll-up due with its signature, its window and when it is due
// (its window over by its own clock, and any backoff waited out); then their count and the
// number set aside in bad/:
//   message  Crash-1  webhook default  age 12 min  tries 1  next try 2026-05-01T10:21:30Z
//   filing  Crash-2  into /srv/crashes/jdoe/Crash-2  age 3 h  tries 4  being sent
//   roll-up due  Crash-3  signature 0123456789abcdef  window 3  webhook default  age 2 min
//     tries 0  due 2026-05-01T10:30:30Z                                  (one line)
//   2 waiting (1 message, 0 filings, 1 roll-up due), 1 being sent; 0 set aside in /x/outbox/bad
// A name or text that holds a character that does not print is quoted, as the log's error lines
// quote it. With --json, the same as one JSON document. Each entry is read in turn, without its
// body. Status 0; 1 when the outbox cannot be read; 2 for a usage error.
int ListOutbox(const std::vector<std::string>& args);

// The entries of a listing by state, as --outbox, --check and --send-outbox count them: a claim
// whose run has ended waits like any entry; one that a live run holds is being sent. The
// messages, filings and roll-ups due are among those waiting.
struct OutboxCount {
  int waiting = 0;
  int being_sent = 0;
  int messages = 0;
  int filings = 0;
  int rollups = 0;
};
OutboxCount CountListed(const std::vector<outbox::Listed>& listed);

// "3 waiting (2 messages, 1 filing), 1 being sent"; roll-ups due are named when there are any:
// "4 waiting (2 messages, 1 filing, 1 roll-up due), 1 being sent"
std::string CountLine(const OutboxCount& count);

}  // namespace crashreport::commands
