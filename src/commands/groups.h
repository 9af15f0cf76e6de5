// `crashreport --groups [--json]`: the call stacks grouped on the share that have a window open
// or records waiting, read as the runs that post their roll-ups read them.
#pragma once

#include <string>
#include <vector>

namespace crashreport::commands {

// Lists the signatures under <repository root>/.groups that have a window open or records
// waiting, by signature, each with its top frame, whether its newest window is open (until its
// end) or over (since then), the records waiting and the machines they came from, the first and
// the last of them and their builds, one group a line; then their count:
//   0123456789abcdef  open until 2026-05-01T10:30:00Z  top Game!Actor::Tick  3 waiting from
//     2 machines (WS-01, WS-02)  first 2026-05-01T10:20:30Z  last 2026-05-01T10:24:00Z
//     builds 4711, 4712                                               (one line)
//   1 group (1 open, 0 over), 3 records waiting in /srv/crashes/.groups
// A signature's folder idle for grouping::kIdleFolder is removed on the way, and said:
// "removed idle group <signature>". Every text from the share is quoted when it holds a
// character that does not print, as the log's error lines quote. With --json, the same as one
// JSON document. Status 0; 1 when .groups cannot be read; 2 for a usage error, no repository
// root, a root that is missing, or a .groups that is a link or no folder.
int ListGroups(const std::vector<std::string>& args);

}  // namespace crashreport::commands
