// Test support: temporary folders, running the built program and loopback servers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "scoped_temp_dir.h"
#include "tool_calls.h"

namespace harness {

// A folder under the system's temporary folder, removed with everything in it afterwards.
using TempDir = testutil::ScopedTempDir;

// Writes a file, creating its parent folders.
using testutil::ReadFile;
using testutil::WriteFile;
// True when something, even a dangling link, is at `path`.
bool Exists(const std::string& path);
void MakeDirs(const std::string& path);

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ProcessResult {
  int exit_code = -1;  // the exit status; 128 + signal when killed by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
  // The largest resident set of the process, or of a descendant it waited for, in KiB, as the
  // system reports it when the process is reaped (wait4's ru_maxrss); -1 when unknown.
  long peak_rss_kib = -1;
};

// Runs `argv` in `cwd` with the environment changed by `env` (a value of nothing unsets), its
// standard input on /dev/null, and collects its output. Killed after `timeout`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const EnvChanges& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// A process that runs in the background, in `cwd` when one is given, until destroyed (then
// killed by its id). Its standard output's first line is read by FirstLine().
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const EnvChanges& env = {},
                    const std::string& cwd = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  // Waits (at most `timeout`) for the first line of standard output; "" on timeout.
  std::string FirstLine(std::chrono::seconds timeout = std::chrono::seconds(20));
  // Kills the process at once (SIGKILL, by its id) and reaps it; returns its exit status
  // (128 + 9 when the signal ended it, its own status when it had ended before).
  int Kill();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
};

// ---- The program under test ----

// The command that runs crashreport: the native build, or the command in the environment
// variable CRTEST_E2E_PROGRAM (for example "wine /path/crashreport.exe").
std::vector<std::string> ProgramCommand();
// True when the program runs under Wine (CRTEST_E2E_PROGRAM starts with "wine").
bool ProgramIsWindows();
// A host path as the program sees it ("/tmp/x" => "Z:\tmp\x" under Wine).
std::string ProgramPath(const std::string& host_path);
// The host name the program reports: COMPUTERNAME as RunProgram sets it natively; under Wine,
// which takes it from the machine's host name, that name in capitals.
std::string ExpectedHostName();
// The stand-in diagnostics tool built for the program's platform.
std::string StandInToolPath();

// ---- HTTPS for the Windows program under Wine (tests/support/wine_tls.sh) ----
//
// Wine trusts the root certificates in the system's bundle. Every Windows program run therefore
// goes through `wine_tls.sh run`: in a mount namespace of its own, where a copy of the bundle
// with the test certificate authority appended stands in for the system's, with a Wine prefix
// made for the purpose. Wine checks host names, not addresses: https servers are reached as
// localhost there.
//
// The set-up is made once per test program, before the first test; or once for many test
// programs by scripts/test-windows, which prepares a folder and names it in
// CRTEST_E2E_WINE_TLS.
struct WineTls {
  std::string dir;    // the prepared folder: certs/, bundle.crt, prefix/; "" when none
  std::string error;  // why there is none; "" when there is, or for the native program
};
const WineTls& WineTlsSetup();
// The Wine prefix the Windows program runs in: the prepared one, else WINEPREFIX, else ~/.wine.
std::string WinePrefix();
// A copy of that prepared set-up, prefix included, for a test that changes the Windows
// program's registry (`wine reg add ...`): while the copy lives, RunProgram and the others run
// the program in it, so that tests running at the same time in the shared prefix see no change.
// Files under drive_c are hard links where they can be, the registry files real copies. One at
// a time; needs WineTlsSetup() to have succeeded. Removed with its Wine server ended.
class WinePrefixCopy {
 public:
  WinePrefixCopy();  // throws std::runtime_error when the copy cannot be made
  ~WinePrefixCopy();
  WinePrefixCopy(const WinePrefixCopy&) = delete;
  WinePrefixCopy& operator=(const WinePrefixCopy&) = delete;

  // Runs `wine` with `args` in the copy, as the program is run: {"reg", "add", ...}.
  ProcessResult Wine(const std::vector<std::string>& args);

 private:
  TempDir dir_;
};

// Why the program cannot be made to trust the test certificate authority; "" when it can
// (natively it takes SSL_CERT_FILE). For the tests that skip without it.
std::string WhyNoTrustedTls();

// A crash set-up: a working folder three levels below `root` with the stand-in tool at
// ../../../Engine/Binaries/Win64/MinidumpDiagnostics.exe, and a crash folder `root`/Crashes/C1.
struct Workspace {
  TempDir root;
  std::string cwd;         // root/a/b/c
  std::string tool;        // root/Engine/Binaries/Win64/MinidumpDiagnostics.exe
  std::string crash_dir;   // root/Crashes/C1 (created)
  std::string repository;  // root/repo (created, empty)
  std::string tool_log;    // where the stand-in records its calls (root/tool.log)
  std::string outbox;      // the program's outbox (root/outbox, not created)
  std::string log_file;    // the program's log file, beside the outbox (root/crashreport.log)
  std::string state;       // the user state folder, XDG_STATE_HOME natively (root/state)
  Workspace();
};

// Runs the program in `ws.cwd` with `args` after the program path; the environment is set for
// the test: CRASHREPORT_REPOSITORY_ROOT = the workspace repository, CRASHREPORT_OUTBOX_DIR = the
// workspace outbox, no CRASHREPORT_LOG_FILE (the log file goes beside the outbox),
// XDG_STATE_HOME = the workspace state folder, USERNAME = "jdoe",
// COMPUTERNAME = "WS-01", the stand-in tool's control variables from `env`, and no webhook
// URLs unless `env` names them.
ProcessResult RunProgram(const Workspace& ws, const std::vector<std::string>& args,
                         const EnvChanges& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// As RunProgram, with standard input, output and error on a terminal (a pseudo-terminal 500
// columns wide, so that no line wraps) instead of /dev/null and pipes. `out` gets everything the
// terminal showed, as it showed it (control sequences, "\r\n"); `err` stays empty.
ProcessResult RunProgramInTerminal(const Workspace& ws, const std::vector<std::string>& args,
                                   const EnvChanges& env = {},
                                   std::chrono::seconds timeout = std::chrono::seconds(60));

// As RunProgram, with standard output and standard error on pipes whose reading ends were closed
// before the program started, as when its reader has gone (`crashreport C1 | true`), and
// SIGPIPE at its default. Only the exit status (128 + the signal when one ended it) is known.
ProcessResult RunProgramWithClosedOutput(const Workspace& ws, const std::vector<std::string>& args,
                                         const EnvChanges& env = {},
                                         std::chrono::seconds timeout = std::chrono::seconds(60));

// Starts the program in the background, exactly as RunProgram runs it, for a test that must act
// while it runs (kill it, watch what it writes).
std::unique_ptr<BackgroundProcess> StartProgram(const Workspace& ws,
                                                const std::vector<std::string>& args,
                                                const EnvChanges& env = {});

// As RunProgram and StartProgram, with the command that runs the program preceded by `wrapper`: a
// tracer or a clock changer that starts it ({"strace", "-o", file, ...}, {"faketime", "+2h"}).
// For the Windows program the wrapper runs Wine, and so reaches the program through it.
ProcessResult RunProgramWrapped(const std::vector<std::string>& wrapper, const Workspace& ws,
                                const std::vector<std::string>& args, const EnvChanges& env = {},
                                std::chrono::seconds timeout = std::chrono::seconds(60));
std::unique_ptr<BackgroundProcess> StartProgramWrapped(const std::vector<std::string>& wrapper,
                                                       const Workspace& ws,
                                                       const std::vector<std::string>& args,
                                                       const EnvChanges& env = {});

// Runs the program at `program` (a host path), a copy of the built one such as one with a
// crashreport.ini beside it, exactly as RunProgram runs the built program.
ProcessResult RunProgramAt(const std::string& program, const Workspace& ws,
                           const std::vector<std::string>& args, const EnvChanges& env = {},
                           std::chrono::seconds timeout = std::chrono::seconds(60));

// The starts of the stand-in tool, as it recorded them in ws.tool_log.
using testutil::ToolCall;
std::vector<ToolCall> ReadToolCalls(const Workspace& ws);

// The link to a copy filed at the host path `host_path`, as the program writes it in a message:
// "file:" and the program's path with slashes ("file:Z:/tmp/x" under Wine), in which the blank,
// '%', '|', '<', '>' and '&' are percent-encoded ("file:/tmp/C%201").
std::string LinkTo(const std::string& host_path);

// The files in the workspace's outbox (one level, claimed entries and temporary files included),
// by name; none when it is not there.
std::vector<std::string> FilesInOutbox(const Workspace& ws);

// Makes every entry waiting in the outbox folder `outbox` due at once, as if its backoff had
// passed: its last try is removed (an entry never tried is due at once). Claimed entries are
// left alone.
void MakeDue(const std::string& outbox);

// An outbox time stamp to the second, as entry names and fields carry it:
// "20261216T101500.000Z" for `when`.
std::string Stamp(std::chrono::system_clock::time_point when);

// ---- Loopback servers (tests/support/*.py; see receiver.h) ----

// Python interpreter and the support folder.
std::string Python();
std::string SupportDir();

}  // namespace harness
