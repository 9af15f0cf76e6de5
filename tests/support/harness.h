// Test support: temporary folders, running the built program and loopback servers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// A folder under the system's temporary folder, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes a file, creating its parent folders.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeDirs(const std::string& path);

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ProcessResult {
  int exit_code = -1;  // the exit status; 128 + signal when killed by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `argv` in `cwd` with the environment changed by `env` (a value of nothing unsets), its
// standard input on /dev/null, and collects its output. Killed after `timeout`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const EnvChanges& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// A process that runs in the background until destroyed (then killed by its id). Its standard
// output's first line is read by FirstLine().
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const EnvChanges& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  // Waits (at most `timeout`) for the first line of standard output; "" on timeout.
  std::string FirstLine(std::chrono::seconds timeout = std::chrono::seconds(20));
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
};

// ---- The program under test ----

// The command that runs crashreport: the native build, or the command in the environment
// variable CRASHREPORT_E2E_PROGRAM (for example "wine /path/crashreport.exe").
std::vector<std::string> ProgramCommand();
// True when the program runs under Wine (CRASHREPORT_E2E_PROGRAM starts with "wine").
bool ProgramIsWindows();
// A host path as the program sees it ("/tmp/x" => "Z:\tmp\x" under Wine).
std::string ProgramPath(const std::string& host_path);
// The host name the program reports: COMPUTERNAME as RunProgram sets it natively; under Wine,
// which takes it from the machine's host name, that name in capitals.
std::string ExpectedHostName();
// The stand-in diagnostics tool built for the program's platform.
std::string StandInToolPath();

// A crash set-up: a working folder three levels below `root` with the stand-in tool at
// ../../../Engine/Binaries/Win64/MinidumpDiagnostics.exe, and a crash folder `root`/Crashes/C1.
struct Workspace {
  TempDir root;
  std::string cwd;         // root/a/b/c
  std::string tool;        // root/Engine/Binaries/Win64/MinidumpDiagnostics.exe
  std::string crash_dir;   // root/Crashes/C1 (created)
  std::string repository;  // root/repo (not created)
  std::string tool_log;    // where the stand-in records its calls (root/tool.log)
  std::string outbox;      // the program's outbox (root/outbox, not created)
  Workspace();
};

// Runs the program in `ws.cwd` with `args` after the program path; the environment is set for
// the test: CRASHREPORT_REPOSITORY_ROOT = the workspace repository, CRASHREPORT_OUTBOX_DIR = the
// workspace outbox, USERNAME = "jdoe",
// COMPUTERNAME = "WS-01", the stand-in tool's control variables from `env`, and no webhook
// URLs unless `env` names them.
ProcessResult RunProgram(const Workspace& ws, const std::vector<std::string>& args,
                         const EnvChanges& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// One start of the stand-in tool, as it recorded it in ws.tool_log.
struct ToolCall {
  std::vector<std::string> args;
  std::string streams;  // "null null null" when all three were the null device
  std::string cwd;
};
std::vector<ToolCall> ReadToolCalls(const Workspace& ws);

// ---- Loopback servers (tests/support/webhook_server.py) ----

// Python interpreter and the support folder.
std::string Python();
std::string SupportDir();

}  // namespace harness
