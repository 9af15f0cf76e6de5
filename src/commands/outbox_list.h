// `crashreport --outbox [--json]`: what waits in the outbox, one entry a line, oldest first.
#pragma once

#include <string>
#include <vector>

namespace crashreport::commands {

// Lists the entries waiting in the outbox, oldest first, each with its kind, its crash folder's
// name, its webhook (default or automation) or its destination, its age, its tries, its next try
// and its last error; then their count and the number set aside in bad/:
//   message  Crash-1  webhook default  age 12 min  tries 1  next try 2026-05-01 10:21:30 UTC
//   filing  Crash-2  into /srv/crashes/jdoe/Crash-2  age 3 h  tries 4  next try ...
//   2 waiting (1 message, 1 filing); 0 set aside in bad/
// With --json, the same as one JSON document. Entries held by a run that is sending them now are
// not listed. Status 0; 1 when the outbox cannot be read; 2 for a usage error.
int ListOutbox(const std::vector<std::string>& args);

}  // namespace crashreport::commands
