// `crashreport --check [--send-test] [--json]`: checks this machine's set-up, as the engine
// would start the client (same working folder, same environment), and posts no crash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace crashreport::commands {

enum class CheckStatus { ok, warn, fail };

// One check: what was checked, how it went, and for anything not ok, what to do.
struct CheckResult {
  std::string name;  // "diagnostics tool", "setting repository_root", ...
  CheckStatus status = CheckStatus::ok;
  std::string detail;
  std::string fix;  // empty when ok
};

// Gives every check a name of its own, for the readers of --json: a second check of one name
// becomes "<name> (2)", a third "<name> (3)":
//   {"environment", "environment", "outbox"} => {"environment", "environment (2)", "outbox"}
void MakeNamesUnique(std::vector<CheckResult>& checks);

// The line of a check: "ok", "warn" or "FAIL", what was checked, what was found, and the fix:
//   ok   repository root: /srv/crashes exists, and jdoe may create a folder in it
//   FAIL diagnostics tool: exec: "../../../Engine/...": file does not exist; to fix: run ...
std::string FormatCheck(const CheckResult& check);

// The checks as one JSON document:
//   {"status":"fail","checks":[{"name":"...","status":"ok","detail":"...","fix":""},...]}
// where the first status is the worst of them.
std::string ChecksJson(const std::vector<CheckResult>& checks);

// Below this many bytes free, the share's space is worth a warning: a crash folder with its dump
// and logs takes tens of megabytes.
inline constexpr std::uint64_t kShareSpaceLow = 100'000'000;

// The check of the free space on the share that holds `root`, given `free_bytes` there: ok at
// kShareSpaceLow or more, else a warn.
//   "/srv/crashes", 250000000 => ok   share space: 250 MB free on the share of /srv/crashes
//   "/srv/crashes", 99999999  => warn share space: 99 MB free ..., under 100 MB; to fix: ...
CheckResult ShareSpaceCheck(const std::string& root, std::uint64_t free_bytes);

// The body of the test message: it says that it is a test, from `user` on `host`.
std::string TestMessageBody(const std::string& user, const std::string& host);

// Runs the checks and prints them, one line each (or JSON with --json); with --send-test, also
// posts TestMessageBody to each configured webhook. `args` are those after the command. Status
// 0 when no check failed, 1 when one did, 2 for a usage error. Nothing printed carries more of
// a webhook URL than its scheme and host.
int Check(const std::vector<std::string>& args);

}  // namespace crashreport::commands
