// Diagnostics and crash info: the minidump tool on the crash folder's dump, and the call stack
// read from its report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "run_state.h"

namespace crashreport {

struct CrashInfo {
  std::string Callstack;     // the first ten pieces of the report's call-stack section
  std::string BuildVersion;  // the run's buildVersion, with a report or without one
};

// The tool, relative to the working directory.
std::string DiagToolPath();

// True for the name of a dump: it ends in ".dmp" in any case.
//   Game.dmp, GAME.DMP, x.Dmp, .dmp => true;  Game.dmp.txt, Gamedmp, Game.dm => false
bool IsDumpName(std::string_view name);

// The dumps in the folder `dir`, as paths `dir` joined with the name, in byte order of names. The
// folder is listed as it is named: brackets, '*', '?' and backslashes in its path are characters
// like any other. A dump is a regular file, or a link to one, whose name IsDumpName; a folder,
// a FIFO or a dangling link of such a name is not. An error when the folder cannot be listed.
platform::Result<std::vector<std::string>> FindDumps(const std::string& dir);

// What became of the diagnostics tool in a run.
struct DiagRun {
  enum class Outcome {
    ran,          // the tool ended with status 0: its report is read
    not_run,      // no single dump, or a crash folder that could not be listed
    failed,       // the tool ran and ended with another status, or was killed
    not_started,  // the tool is missing, may not be run, or is no program the system runs
  };
  Outcome outcome = Outcome::not_run;
  std::string tool;  // the tool's path, as it was to be started
  // not_run: why, as logged (no dump file in C1); failed and not_started: the system's text
  // (exit status 3; exec: "<tool>": file does not exist; fork/exec <tool>: exec format error).
  std::string reason;

  // True when the tool failed or could not be started: its report, stale or half written, is
  // not read, and the run ends with a fatal status once the crash is filed and announced.
  bool Failed() const { return outcome == Outcome::failed || outcome == Outcome::not_started; }
  // The line the message carries, outside the call stack, about a tool that Failed(); "" else.
  //   failed       => The diagnostics tool failed: exit status 3
  //   not_started  => The diagnostics tool could not be started: exec: "…": file does not exist
  std::string Note() const;
};

// Runs the diagnostics tool at `tool` on the one dump in `dir` (FindDumps), with that dump's path
// as its only argument. When there are none or several, or the folder cannot be listed, logs why
// and does not run it. A tool that fails or cannot be started is logged with its path; the run
// goes on either way.
DiagRun RunMinidumpDiag(const std::string& dir, const std::string& tool = DiagToolPath());

// The call stack from a report's content: the text between the first "<CALLSTACK START>" that
// has a "<CALLSTACK END>" after it and the last "<CALLSTACK END>", split at line feeds, the first
// ten pieces each cut at 1,000 bytes on a character boundary and marked with "…" when cut, their
// backslashes doubled, joined by line feeds. Empty when there is no such section. Whatever the
// report's size, the scan holds only those ten pieces (as cut) at a time.
std::string ExtractCallstack(std::string_view content);

// Reads `dir`/Diagnostics.txt; the build version is the run's. A missing report gives an empty
// call stack.
CrashInfo GetCrashInfo(const RunState& run, const std::string& dir);
// As above, after the tool's run `diag`: a tool that Failed() leaves no report worth reading, so
// the call stack is empty.
CrashInfo GetCrashInfo(const RunState& run, const std::string& dir, const DiagRun& diag);

// "{<Callstack> <BuildVersion>}\n"
std::string FormatCrashSummary(const CrashInfo& info);

}  // namespace crashreport
