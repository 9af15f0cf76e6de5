// The crash report run: its settings and its stages, in the order they happen.
//
//   1. start-up: options, argument and option echo, identity, log line      (Run)
//   2. diagnostics: the minidump tool on the crash folder's single dump      (RunMinidumpDiag)
//   3. destination in the repository                                          (DestDir)
//   4. crash info from the tool's report, and the crash summary line        (GetCrashInfo)
//   5. filing: the crash folder without its dumps, published whole          (FileCrash)
//   6. the link to the copy                                                   (GetUrl)
//   7. the message body                                                       (build_json)
//   8. delivery to the webhook                                                (slack_post)
//   9. the outbox: kept filings retried, then kept messages sent
//      (RetryKeptFilings, SendKeptMessages)
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "copy/copy.h"
#include "outbox/outbox.h"
#include "platform/error.h"
#include "platform/flags.h"
#include "platform/http.h"
#include "platform/path.h"
#include "settings.h"

namespace crashreport {

// ---- The run's state: built once at start-up, handed to the stages that read it. ----

// The program's options, as the command line set them.
struct RunOptions {
  std::string buildVersion = "0";
  bool isAutomationTest = false;
  std::string appName = "0";       // accepted, unused
  std::string crashGuid = "0";     // accepted, unused
  std::string debugSymbols = "0";  // accepted, unused
  bool isUnattended = false;
  bool isNullRhi = false;

  bool operator==(const RunOptions&) const = default;
};

// Defines the program's seven options on `flags`, each stored in its member of `options`.
void DefineFlags(platform::FlagSet& flags, RunOptions& options);

struct RunState : RunOptions {
  // Identity, from USERNAME and COMPUTERNAME; empty when unset.
  std::string username;
  std::string hostname;
  // 16 lowercase hex digits that tell this run's staging folders and outbox claims apart.
  std::string run_id;
  // Repository root, webhook URLs and HTTP time limit.
  Settings settings;
};

// ---- Diagnostics and crash info ----

struct CrashInfo {
  std::string Callstack;     // the first ten pieces of the report's call-stack section
  std::string BuildVersion;  // buildVersion; empty when there is no report
};

// The tool, relative to the working directory.
std::string DiagToolPath();

// Runs the diagnostics tool on the one "*.dmp" in `dir`; does nothing when there are none or
// several. An error is fatal to the run.
platform::Result<void> RunMinidumpDiag(const std::string& dir);

// The call stack from a report's content: the text between the first "<CALLSTACK START>" that
// has a "<CALLSTACK END>" after it and the last "<CALLSTACK END>", backslashes doubled, split at
// line feeds, the first ten pieces joined by line feeds. Empty when there is no such section.
std::string ExtractCallstack(std::string_view content);

// Reads `dir`/Diagnostics.txt; the build version is the run's. A missing report gives an empty
// CrashInfo.
CrashInfo GetCrashInfo(const RunState& run, const std::string& dir);

// "{<Callstack> <BuildVersion>}\n"
std::string FormatCrashSummary(const CrashInfo& info);

// ---- Filing ----

// The user folder's name: a plain name unchanged; separators, ':' and control characters
// become '_'; "." and ".." become "_".
std::string SafeUserName(std::string_view name);

// Why the crash folder path names no folder that may be copied (its last element is ".", ".."
// or a root); nothing when it is fine.
std::optional<std::string> UncopyableSourceReason(
    const std::string& src_dir, platform::path::Style style = platform::path::Style::native);

// The crash's folder in the repository: root, safe user name, last element of `src_dir`.
std::string DestDir(const std::string& root, const std::string& user, const std::string& src_dir,
                    platform::path::Style style = platform::path::Style::native);

// The copy filter: false for a path that ends in "dmp" in any case.
bool FilterFunc(const std::string& filepath);

// Files the crash folder; a failure is logged and the run goes on.
void CopyDir(const std::string& src, const std::string& dest, const copy::FilterFunc& filter);

// A filing is published whole: the crash folder is copied into a staging folder beside its
// destination, named StagingName(crash folder name, run id), and only a whole copy is renamed to
// the destination. A staging folder this old was left by a run that was killed.
inline constexpr std::chrono::hours kStagingAbandonedAfter{1};

// ".C1.partial-0123456789abcdef" for crash folder C1 and that run id (16 lowercase hex digits).
std::string StagingName(std::string_view crash_name, std::string_view run_id);

// True for a name of the form StagingName gives.
bool IsStagingName(std::string_view name);

// Files the crash folder `src` at `dest`, whole or not at all: staging folders of earlier runs
// in the destination's folder that are older than kStagingAbandonedAfter are removed (logged),
// the folder is copied (without dumps) into this run's staging folder, and that is renamed to
// `dest` without replacing anything. A destination already there, before or at the rename, is
// ErrorKind::exists, "destination already exists", and nothing is changed. On any failure the
// staging folder is removed; what could not be removed is logged.
platform::Result<void> FileCrash(const std::string& src, const std::string& dest,
                                 const std::string& run_id);

// True when a filing that failed with `error` may succeed later: the share or a folder on the way
// is missing or unreachable, the disk is full, or an I/O or network error, and the crash folder
// `src` is still there.
bool FilingMayPassLater(const platform::Error& error, const std::string& src);

// "file:" + `dir` with every backslash turned into a slash.
std::string GetUrl(const std::string& dir);

// ---- Message and delivery ----

struct Message {
  std::string Title;  // unused by the body
  std::string User;
  std::string Host;
  std::string Callstack;
  std::string BuildVersion;
  std::string Url;
};

// The JSON body of the chat message. An error is fatal to the run.
platform::Result<std::string> build_json(const Message& msg);

// A time by which something must be over; none when unlimited.
struct Deadline {
  std::optional<std::chrono::steady_clock::time_point> at;

  // `seconds` from now; none for zero or less.
  static Deadline After(int seconds);
  bool Passed() const;
  // True when a wait of `wait` from now ends before the deadline.
  bool Fits(std::chrono::seconds wait) const;
};

// True for a crash of an automated test, an unattended build or a nullrhi build: its message goes
// to the automation webhook.
bool IsAutomationRun(const RunOptions& options);

// The URL configured for `webhook`, or the error that names the missing setting.
platform::Result<std::string> WebhookUrl(const Settings& settings, outbox::Webhook webhook);

// The webhook chosen by the run's options, or the error that names the missing setting.
platform::Result<std::string> ChooseWebhookUrl(const RunState& run);

// One POST of a message body, bounded by `deadline`; no resend.
platform::Result<platform::http::Response> PostOnce(const std::string& url, const std::string& body,
                                                    const Deadline& deadline);

// True for the answers that say "busy, later": 429 and 503.
bool IsBusy(const platform::http::Response& response);

// The wait a busy answer asks for: its Retry-After, or 1 s when that is missing, unreadable or
// absurd.
std::chrono::seconds BusyWait(const platform::http::Response& response);

// Posts the body, writes the response line on standard output for every answer, and sends again
// (3 sends at most, all within http_timeout_seconds) after a 429 or 503, waiting as Retry-After
// says, and after a request that could not be sent at all, waiting 1 s, then 2 s. Never after
// another answer, nor after a request the webhook may have read. An error (no response) is fatal
// to the run.
platform::Result<platform::http::Response> slack_post(const RunState& run, const std::string& buf);

// For an answer other than 2xx: "webhook refused the message: " + the status + the first 200
// bytes of the body. Nothing for a 2xx answer.
std::optional<std::string> RefusalText(const platform::http::Response& response);

// True when an undelivered message may get through later: no answer at all, a 429, or a 5xx.
bool MayPassLater(const platform::Result<platform::http::Response>& outcome);

// ---- The outbox: work kept for a later run ----

// The run's outbox; nothing when it is turned off, or cannot be used (then logged once).
std::optional<outbox::Outbox> OpenOutbox(const RunState& run);

// Keeps the run's own undelivered message for a later run, and logs that it did.
void KeepMessage(const outbox::Outbox& box, const RunState& run, const std::string& body,
                 const std::string& src_dir);

// Keeps the run's own filing of `src` at `dest` for a later run, with both paths made absolute,
// and logs that it did.
void KeepFiling(const outbox::Outbox& box, const std::string& src, const std::string& dest);

// Enforces the outbox's bounds before a pass over it, logging what was dropped.
void PruneOutbox(const outbox::Outbox& box);

// Retries the kept filings, oldest first, while `budget` lasts; a filing that has begun is
// finished. The entry for `own_destination` (the run's own filing, kept just now) waits for a
// later run. A filing done, or whose crash folder has gone, or whose destination now exists, or
// that failed for good, leaves the outbox (logged); one that may pass later goes back with one
// try more. Only log lines: nothing is posted.
void RetryKeptFilings(const outbox::Outbox& box, const RunState& run, const Deadline& budget,
                      const std::string& own_destination);

// Sends the kept messages whose webhook is configured, oldest first, until `budget` is over or
// the webhook is down: a delivered message goes, a refusal that will not pass drops it (logged),
// a 429 is waited out within the budget, and no answer or a 5xx leaves the rest for a later run.
// Only log lines: the run's own answers alone go to standard output.
void SendKeptMessages(const outbox::Outbox& box, const RunState& run, const Deadline& budget);

// ---- The whole run ----

// Runs the program with its command line (program path first); returns the exit status:
// 0 delivered, 1 the webhook refused the message, 2 a fatal stop.
int Run(const std::vector<std::string>& args);

}  // namespace crashreport
