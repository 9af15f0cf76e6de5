// Test support for the fault-injection tier (tests/fault): the program run under strace, to learn
// the system calls it makes and to kill it at one of them; under faketime, with a clock stepped
// ahead or behind; and the checks that the tier makes of what the runs leave on disk and what the
// webhook stand-in received.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace fault {

// ---- The tools ----

// Why strace cannot trace the program here; "" when it can.
std::string WhyNoStrace();
// Why faketime cannot change the program's clock here; "" when it can.
std::string WhyNoFaketime();

// What the program's environment needs under a tracer: LeakSanitizer cannot work under ptrace.
harness::EnvChanges TracedEnv();
// What it needs under faketime: the clock library is preloaded before AddressSanitizer's runtime,
// and the monotonic clock keeps running as the system's does (a wall clock step leaves it alone).
harness::EnvChanges ClockEnv();

// Runs the program with its wall clock `offset` from the system's ("+2h", "-2h", "+2m").
std::vector<std::string> ClockWrapper(const std::string& offset);
// How far the clock of the run whose standard error is `err` was from the system's at `started`,
// from its first log line ("yyyy/mm/dd hh:mm:ss ..." in local time; lines before it that are no
// log line are passed over); nothing when there is no such line. For a test to learn whether
// faketime reached the program's clock.
std::optional<std::chrono::minutes> ClockOffset(const std::string& err,
                                                std::chrono::system_clock::time_point started);
// Traces the program and any process it starts into `file`, with the paths of file descriptors.
std::vector<std::string> TraceWrapper(const std::string& file);
// Delays each flush of the program (fsync, syncfs) and each copied file's last step (fchmod)
// by `delay` before it is made: a slow share.
std::vector<std::string> SlowShareWrapper(std::chrono::milliseconds delay);

// ---- Traces ----

// One system call as strace wrote it.
struct Call {
  int pid = 0;
  std::string name;                  // "renameat2"
  int ordinal = 0;                   // this call's number among the calls of `name` by `pid`
  std::vector<std::string> strings;  // the quoted arguments, unescaped: paths, buffers
  std::vector<std::string> files;    // the paths strace gave file descriptors ("socket:[..]")
  bool finished = true;              // false when the process ended in it ("= ?")
  long long result = 0;              // the value returned; -1 for an error
  bool creates = false;              // an open that may create its file (O_CREAT)
  std::string line;                  // the line, for a failure message
};

struct Trace {
  int main_pid = 0;         // the process that was started (0 when not traced with -f)
  std::vector<Call> calls;  // of every process, in the order strace wrote them
  bool killed = false;      // the started process was killed by a signal
};

// Reads a trace written by TraceWrapper or KillWrapper.
Trace ReadTrace(const std::string& file);

// True when `path` is `root` or lies below it.
bool Under(const std::string& path, const std::string& root);
// The paths `call` names (its path arguments and file descriptors) that lie below one of `roots`.
std::vector<std::string> PathsUnder(const Call& call, const std::vector<std::string>& roots);
// True for a call that creates a name: mkdir, or an open with O_CREAT, whose path has `mark`.
bool Creates(const Call& call, const std::string& mark);
// True for a send whose buffer starts an HTTP request ("POST ...") and holds `text`.
bool SendsRequestWith(const Call& call, const std::string& text);

// ---- Kill points ----

// A place to kill the program: the `ordinal`-th call of `call` by the started process.
struct KillPoint {
  std::string call;
  int ordinal = 0;
  std::string where;      // the path (or the request) it works on, shortened for messages
  std::size_t index = 0;  // its position in the trace it was chosen from
};
std::string Describe(const KillPoint& point);

// The calls of the started process that change what lies below `roots` (each mkdir, rename,
// unlink, rmdir, fsync, each creating open and each write there) and each HTTP request it sends,
// from position `from` of `trace` on. Calls of one kind on one path (ids and stamps left out)
// that repeat are sampled: the first and the last are kept. At most `limit` in all, spread evenly.
std::vector<KillPoint> ChooseKillPoints(const Trace& trace, const std::vector<std::string>& roots,
                                        std::size_t from, std::size_t limit);

// Kills the started process with SIGKILL as it enters the call at `point`, tracing it into `file`
// (the process alone: a process it starts is neither traced nor counted).
std::vector<std::string> KillWrapper(const KillPoint& point, const std::string& file);

// The position in `trace` of the first call of the started process for which `match` holds;
// the size of the trace when none does.
template <typename Match>
std::size_t FirstWhere(const Trace& trace, Match match) {
  for (std::size_t i = 0; i < trace.calls.size(); ++i) {
    const Call& call = trace.calls[i];
    if ((trace.main_pid == 0 || call.pid == trace.main_pid) && match(call)) return i;
  }
  return trace.calls.size();
}

// ---- What the runs leave ----

// Makes a crash folder `name` in the workspace's Crashes folder: a dump (never filed), a log, and
// `files` files of their own content in a subfolder. Returns its path.
std::string MakeCrash(const harness::Workspace& ws, const std::string& name, int files = 2);
// Where the program files the crash `name` for the workspace's user.
std::string FiledAt(const harness::Workspace& ws, const std::string& name);
// Checks that `dest` holds the crash folder `source` whole: the same tree and bytes, less dumps.
void ExpectWhole(const std::string& source, const std::string& dest);
// The names in `folder` (one level) that are a staging folder or its lock: ".partial-" in them.
std::vector<std::string> StagingLeft(const std::string& folder);

// The files in the outbox (one level; bad/ is not listed), by name.
std::vector<std::string> OutboxFiles(const harness::Workspace& ws);
// The outbox entries, waiting or claimed, that name the crash `name` (as a kept message's or
// filing's crash). A temporary file is not among them: it is no entry until renamed.
std::vector<std::string> OutboxFilesFor(const harness::Workspace& ws, const std::string& name);
// The files set aside in the outbox's bad/ folder.
std::vector<std::string> BadFiles(const harness::Workspace& ws);
// Writes a kept message for the crash `name` into the outbox, as an earlier run that could not
// deliver it left it two hours ago (format version 1, never tried).
void WriteKeptMessage(const harness::Workspace& ws, const std::string& name, int serial);
// Sets the modification time of every file in the outbox whose name ends with `suffix` to
// `age` ago.
void AgeOutboxFiles(const harness::Workspace& ws, const std::string& suffix,
                    std::chrono::hours age);

// How many requests the webhook stand-in recorded in `record` whose body names the crash `name`,
// leaving out the first `skip` requests.
int PostsFor(const std::string& record, const std::string& name, std::size_t skip = 0);
// How many requests the webhook stand-in recorded in `record`.
std::size_t PostCount(const std::string& record);

}  // namespace fault
