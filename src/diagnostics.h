// Diagnostics and crash info: the minidump tool on the crash folder's dump, and the call stack
// read from its report.
#pragma once

#include <string>
#include <string_view>
#include "platform/error.h"
#include "run_state.h"

namespace crashreport {

struct CrashInfo {
  std::string Callstack;     // the first ten pieces of the report's call-stack section
  std::string BuildVersion;  // the run's buildVersion, with a report or without one
};

// The tool, relative to the working directory.
std::string DiagToolPath();

// Runs the diagnostics tool on the one "*.dmp" in `dir`; when there are none or several, logs so
// and does nothing else. An error is fatal to the run.
platform::Result<void> RunMinidumpDiag(const std::string& dir);

// The call stack from a report's content: the text between the first "<CALLSTACK START>" that
// has a "<CALLSTACK END>" after it and the last "<CALLSTACK END>", split at line feeds, the first
// ten pieces each cut at 1,000 bytes on a character boundary and marked with "…" when cut, their
// backslashes doubled, joined by line feeds. Empty when there is no such section. Whatever the
// report's size, the scan holds only those ten pieces (as cut) at a time.
std::string ExtractCallstack(std::string_view content);

// Reads `dir`/Diagnostics.txt; the build version is the run's. A missing report gives an empty
// call stack.
CrashInfo GetCrashInfo(const RunState& run, const std::string& dir);

// "{<Callstack> <BuildVersion>}\n"
std::string FormatCrashSummary(const CrashInfo& info);

}  // namespace crashreport
