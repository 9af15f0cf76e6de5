// `crashreport --check`: each setting, the diagnostics tool, the repository root, grouping and
// its folder on the share, the outbox and the webhooks, checked without a crash.
#include "commands/check.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "commands/common.h"
#include "commands/outbox_list.h"
#include "commands/schedule.h"
#include "delivery.h"
#include "diagnostics.h"
#include "filing.h"
#include "outbox/entry.h"
#include "outbox/outbox.h"
#include "platform/fs/append.h"
#include "platform/fs/fs.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"
#include "platform/mounts.h"
#include "platform/path.h"
#include "platform/process/process.h"
#include "platform/system/system.h"
#include "platform/text.h"
#include "run_state.h"

namespace crashreport::commands {
namespace {

namespace fs = platform::fs;
namespace http = platform::http;

CheckResult Ok(std::string name, std::string detail) {
  return {std::move(name), CheckStatus::ok, std::move(detail), {}};
}
CheckResult Warn(std::string name, std::string detail, std::string fix) {
  return {std::move(name), CheckStatus::warn, std::move(detail), std::move(fix)};
}
CheckResult Fail(std::string name, std::string detail, std::string fix) {
  return {std::move(name), CheckStatus::fail, std::move(detail), std::move(fix)};
}

const char* StatusWord(CheckStatus status) {
  switch (status) {
    case CheckStatus::ok:
      return "ok";
    case CheckStatus::warn:
      return "warn";
    case CheckStatus::fail:
      break;
  }
  return "FAIL";
}

// A webhook URL as it may be shown: its scheme and host, or "not set".
std::string ShownUrl(const std::string& url) {
  return url.empty() ? "not set" : http::RedactUrl(url);
}

// Where a setting's value came from: "built in", "crashreport.ini line N" or "environment".
std::string Provenance(const RunState& run, const char* key) { return run.settings.Origin(key); }

// Adds one "settings file" row, then one ok row per setting in the table below, then a fail for
// each load problem and a warn for each settings warning, in that order. An empty `problems` or
// `s.warnings` adds nothing.
void CheckSettings(const RunState& run, const std::vector<std::string>& problems,
                   std::vector<CheckResult>& checks) {
  const Settings& s = run.settings;
  if (!s.file_read.empty()) {
    checks.push_back(Ok("settings file", "read " + s.file_read));
  } else {
    std::string looked;
    // Joins the places with ", ". When `files_looked_for` is empty, the detail ends in "looked for
    // " with nothing after it.
    for (const std::string& place : s.files_looked_for)
      looked += (looked.empty() ? "" : ", ") + place;
    checks.push_back(Ok("settings file", "none found; looked for " + looked));
  }
  // Each row pairs a setting's key (also the key for Provenance) with its shown value. Webhooks
  // pass through ShownUrl so only scheme and host appear. For log_file, `value_or("")` lets an
  // unset optional count as empty, so `*s.log_file` is dereferenced only when it holds a non-empty
  // value.
  const struct {
    const char* key;
    std::string shown;
  } rows[] = {
      {"repository_root", s.repository_root.empty() ? "not set" : s.repository_root},
      {"default_webhook_url", ShownUrl(s.default_webhook_url)},
      {"automation_webhook_url", ShownUrl(s.automation_webhook_url)},
      {"http_timeout_seconds", std::to_string(s.http_timeout_seconds)},
      {"outbox_dir", s.outbox_dir.empty() ? "empty: the outbox is off" : s.outbox_dir},
      {"outbox_send_seconds", std::to_string(s.outbox_send_seconds)},
      {"log_file", s.log_file.value_or("").empty() ? "empty: no log file" : *s.log_file},
      {"group_window_minutes", std::to_string(s.group_window_minutes)},
      {"group_frames", std::to_string(s.group_frames)},
      {"group_skip_frames",
       s.group_skip_frames.empty() ? "empty: no frame is skipped" : s.group_skip_frames},
  };
  for (const auto& row : rows) {
    // An empty origin adds no parenthesis, so the detail is just the value.
    const std::string from = Provenance(run, row.key);
    checks.push_back(
        Ok(std::string("setting ") + row.key, row.shown + (from.empty() ? "" : " (" + from + ")")));
  }
  for (const std::string& problem : problems) {
    // `rfind(prefix, 0) == 0` is a starts-with test. "CRASHREPORT_OUTBOX_DIR ..." is charged to
    // the environment, anything else to a line of crashreport.ini.
    const bool environment = problem.rfind("CRASHREPORT_", 0) == 0;
    checks.push_back(
        Fail(environment ? "environment" : "crashreport.ini", problem,
             environment ? "correct the variable, or unset it" : "correct the line, or remove it"));
  }
  for (const std::string& warning : s.warnings) {
    const bool environment = warning.rfind("CRASHREPORT_", 0) == 0;
    checks.push_back(
        Warn(environment ? "environment" : "crashreport.ini", warning,
             environment ? "correct the variable, or unset it" : "correct the line, or remove it"));
  }
}

// The absolute path is used only for display; if it cannot be made, the tool's path is shown as
// given. A regular file that FindStartable cannot start is reported as a permission fault before
// the general not-found case. That order keeps a non-executable tool from being blamed on the
// working folder.
CheckResult CheckTool() {
  const std::string tool = DiagToolPath();
  platform::Result<std::string> absolute = fs::Absolute(tool);
  const std::string shown = absolute ? *absolute : tool;
  platform::Result<std::string> found = platform::FindStartable(tool);
  // There, but not startable: its permissions, not the working folder, are at fault.
  if (platform::Result<fs::FileInfo> info = fs::Stat(tool);
      !found && info && info->type == fs::FileType::regular) {
    return Fail("diagnostics tool", found.error().text + " (" + shown + ")",
                "let this user run " + shown + " (its execute permission)");
  }
  if (!found) {
    return Fail("diagnostics tool",
                found.error().text + " (from the working folder: " + shown + ")",
                "start crashreport from the crashed application's folder, where " + tool +
                    " is the engine's minidump diagnostics tool");
  }
  return Ok("diagnostics tool", shown + " exists and can be started");
}

// Creates and removes one folder with a probe name in the root, to learn whether this user may
// create their folder there; touches nothing else.
CheckResult CheckRepositoryRoot(const RunState& run) {
  const std::string name = "repository root";
  const std::string& root = run.settings.repository_root;
  if (root.empty()) {
    return Fail(name, "not configured", "set repository_root in crashreport.ini");
  }
  // Stat follows links, so a root that is a link to a folder passes. A missing root and an
  // unreachable one get different fixes.
  platform::Result<fs::FileInfo> info = fs::Stat(root);
  if (!info) {
    if (info.error().kind == platform::ErrorKind::not_exist) {
      return Fail(name, root + " does not exist",
                  "create the root, connect its share, or set repository_root");
    }
    return Fail(name, root + " cannot be reached: " + info.error().text,
                "connect the share, or set repository_root");
  }
  if (info->type != fs::FileType::directory) {
    return Fail(name, root + " is not a folder", "set repository_root to the repository's folder");
  }
  // The empty local folder of a share that is not mounted: a run keeps its filing, as here.
  if (std::optional<std::string> mount_point = platform::mounts::UnmountedMountPoint(root)) {
    return Fail(name,
                root + " lies on " + *mount_point + ", which is not mounted; the filing is kept",
                "mount the share at " + *mount_point +
                    " (a root one folder inside the share is missing, not empty, while it is not)");
  }
  // The user's folder, already there, is where a run files: a root in which the user may not
  // create folders is no fault then.
  std::string where = root;
  // Lstat, not Stat: a link with the user's folder name is not type directory, so `where` stays at
  // the root. With no user name, the probe goes straight into the root.
  if (!run.username.empty()) {
    const std::string user_dir = platform::path::Join({root, SafeUserName(run.username)});
    if (platform::Result<fs::FileInfo> user = fs::Lstat(user_dir);
        user && user->type == fs::FileType::directory) {
      where = user_dir;
    }
  }
  // The run id in the name keeps two concurrent checks from sharing a probe.
  const std::string probe =
      platform::path::Join({where, ".crashreport-check-" + run.run_id + ".probe"});
  // One level: the probe folder itself, never the root or its parents.
  if (platform::Result<void> made = fs::Mkdir(probe, 0755); !made) {
    return Fail(name,
                run.username + " may not create a folder in " + where + ": " + made.error().text,
                "let this user create folders in the root (or give them their folder " +
                    platform::path::Join({root, SafeUserName(run.username)}) + ")");
  }
  // The probe was made, so the root is writable; a probe left behind is only a warn.
  if (platform::Result<void> removed = fs::Remove(probe); !removed) {
    return Warn(name, "the probe folder could not be removed: " + removed.error().text,
                "remove " + probe);
  }
  // Checked only after the probe succeeded. With no user name the root is usable, but crashes land
  // directly in it, hence a warn rather than ok.
  if (run.username.empty()) {
    return Warn(name,
                root +
                    " exists, but no user name was found: crashes are filed straight into the "
                    "root",
                "set USERNAME (Windows) or USER (elsewhere) in the crashed application's "
                "environment");
  }
  if (where != root) {
    return Ok(name, where + " exists, and " + run.username + " may write in it");
  }
  return Ok(name, root + " exists, and " + run.username + " may create a folder in it");
}

// The share's free space, when the root is a folder there; nothing when it cannot be reached (the
// repository root's check says why).
std::optional<CheckResult> CheckShareSpace(const RunState& run, const CheckResult& root_check) {
  // A failed root check already explains why the share cannot be reached, so no second result is
  // added. A warned root is still measured.
  if (root_check.status == CheckStatus::fail) return std::nullopt;
  const std::string& root = run.settings.repository_root;
  platform::Result<std::uint64_t> free_bytes = fs::FreeBytes(root);
  if (!free_bytes) {
    return Warn("share space", "the free space could not be read: " + free_bytes.error().text,
                "make sure the share has room for crash folders");
  }
  return ShareSpaceCheck(root, *free_bytes);
}

// "5 frames", "1 frame".
std::string Counted(int count, const char* one, const char* many) {
  // Only exactly 1 takes the singular: 0 gives "0 frames".
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Whether crashes of one call stack are grouped, and how.
CheckResult CheckGrouping(const Settings& settings) {
  // A window of 0 is the switch that turns grouping off; CheckGroupsFolder keys on the same value.
  if (settings.group_window_minutes == 0) {
    return Ok("grouping", "off (group_window_minutes is 0)");
  }
  return Ok("grouping", "on, windows of " +
                            Counted(settings.group_window_minutes, "minute", "minutes") + ", " +
                            Counted(settings.group_frames, "frame", "frames"));
}

// With grouping on, whether a run can keep its group's state in <root>/.groups: a real folder,
// never a link, in which a probe file is written and removed. A missing folder is made for the
// probe and removed again (unless a run began to use it meanwhile): the first grouped run makes
// it. Nothing when grouping is off or the root cannot be reached (the root's check says why).
std::optional<CheckResult> CheckGroupsFolder(const RunState& run, const CheckResult& root_check) {
  if (run.settings.group_window_minutes == 0 || root_check.status == CheckStatus::fail) {
    return std::nullopt;
  }
  const std::string name = "groups folder";
  const std::string who = run.username.empty() ? "this user" : run.username;
  const std::string dir = platform::path::Join({run.settings.repository_root, ".groups"});
  const std::string fix = "let every user whose crashes are reported create and remove files in " +
                          dir + ", or set group_window_minutes to 0 to turn grouping off";
  const std::string made_again = "the first grouped run makes the folder";
  bool made = false;
  // Lstat so that a link at .groups is seen as a link, not followed. Grouped runs refuse a link,
  // so it is a fail here too.
  if (platform::Result<fs::FileInfo> info = fs::Lstat(dir); info) {
    if (info->type == fs::FileType::symlink) {
      return Fail(name,
                  dir + " is a link, not a folder: grouped runs refuse it and post each crash",
                  "remove the link; " + made_again);
    }
    if (info->type != fs::FileType::directory) {
      return Fail(name, dir + " is not a folder: grouped runs post each crash",
                  "remove it; " + made_again);
    }
  } else if (info.error().kind != platform::ErrorKind::not_exist) {
    return Fail(name, dir + " cannot be reached: " + info.error().text, fix);
  } else if (platform::Result<void> created = fs::Mkdir(dir, 0777); created) {
    made = true;
  } else {
    return Fail(name, who + " may not create " + dir + ": " + created.error().text, fix);
  }
  const std::string probe =
      platform::path::Join({dir, ".crashreport-check-" + run.run_id + ".probe"});
  // `written` keeps the first error. A failed write is not overwritten by the close result; a
  // close error counts only when the write succeeded.
  platform::Result<void> written;
  if (platform::Result<fs::File> file =
          fs::File::Open(probe, fs::File::Mode::create_read_write, 0600);
      file) {
    written = file->Write("probe\n");
    if (platform::Result<void> closed = file->Close(); written && !closed) written = closed;
  } else {
    written = file.error();
  }
  if (!written) {
    // A probe the open made but could not write or close is removed too.
    (void)fs::Remove(probe);
    // Only a folder this check made is removed, so an existing .groups is never touched.
    if (made) (void)fs::Remove(dir);
    return Fail(name, who + " may not write in " + dir + ": " + written.error().text, fix);
  }
  if (platform::Result<void> removed = fs::Remove(probe); !removed) {
    return Warn(name, "the probe could not be removed: " + removed.error().text, "remove " + probe);
  }
  if (made) {
    // Not empty: a grouped run has begun to use it, and it stays.
    (void)fs::Remove(dir);
    return Ok(name, dir + " does not exist yet; " + who + " may create it, and " + made_again);
  }
  return Ok(name, dir + " is a folder, and " + who + " may write in it");
}

// The log file as a run would write it, without writing it: an existing file is opened for
// appending and closed; for a missing one, a probe shows that its folder takes a file (or, when
// that folder is missing too, that the nearest folder there takes the folders a run would make).
CheckResult CheckLogFile(const RunState& run) {
  // When log_file is unset or empty, no log is kept, and ok is returned before any file-system
  // access.
  const std::string name = "log file";
  const std::string who = run.username.empty() ? "this user" : run.username;
  const std::string path = run.settings.log_file.value_or("");
  if (path.empty()) return Ok(name, "log_file is empty: no log is kept");
  const std::string fix =
      "set log_file to a file this user may write, or leave it empty to keep no log";
  platform::Result<fs::FileInfo> info = fs::Stat(path);
  // Stat follows links, so a link to a folder is also reported as a folder.
  if (info && info->type == fs::FileType::directory) {
    return Fail(name, path + " is a folder", fix);
  }
  if (info) {
    // An existing file is opened for appending and closed without writing, so its content and size
    // stay as they were.
    if (platform::Result<void> open = fs::CheckAppendable(path); !open) {
      return Fail(name, who + " may not write " + path + ": " + open.error().text, fix);
    }
    return Ok(name, path + " exists, and " + who + " may write it");
  }
  if (info.error().kind != platform::ErrorKind::not_exist) {
    return Fail(name, path + " cannot be reached: " + info.error().text, fix);
  }
  // The nearest folder that exists on the way to the file, and what a run makes in it.
  std::string folder = platform::path::Dir(path);
  bool folder_missing = false;
  for (;;) {
    platform::Result<fs::FileInfo> up = fs::Stat(folder);
    if (up && up->type == fs::FileType::directory) break;
    if (up) return Fail(name, folder + " is in the log file's path but is not a folder", fix);
    if (up.error().kind != platform::ErrorKind::not_exist) {
      return Fail(name, folder + " cannot be reached: " + up.error().text, fix);
    }
    const std::string parent = platform::path::Dir(folder);
    if (parent == folder) return Fail(name, folder + " does not exist", fix);
    folder = parent;
    folder_missing = true;
  }
  const std::string probe =
      platform::path::Join({folder, ".crashreport-check-" + run.run_id + ".probe"});
  platform::Result<void> made;
  // When folders are missing, a run would have to create one, so the probe is a folder. Otherwise
  // it is a file, like the log itself.
  if (folder_missing) {
    made = fs::Mkdir(probe, 0700);
  } else if (platform::Result<fs::File> file =
                 fs::File::Open(probe, fs::File::Mode::create_read_write, 0600);
             file) {
    made = file->Close();
  } else {
    made = file.error();
  }
  if (!made) {
    // A probe the open made but could not close is removed too.
    (void)fs::Remove(probe);
    return Fail(name,
                who + " may not " + (folder_missing ? "create a folder" : "create a file") +
                    " in " + folder + ": " + made.error().text,
                fix);
  }
  if (platform::Result<void> removed = fs::Remove(probe); !removed) {
    return Warn(name, "the probe could not be removed: " + removed.error().text, "remove " + probe);
  }
  return Ok(name, path + " does not exist yet; the first run that logs makes it" +
                      (folder_missing ? ", and the folders on its way" : ""));
}

// Outbox order: off (warn), missing (ok, nothing made), then open, survey and count. Entries still
// waiting turn the result into a warn.
CheckResult CheckOutbox(const RunState& run) {
  const std::string name = "outbox";
  const std::string& dir = run.settings.outbox_dir;
  if (dir.empty()) {
    return Warn(name, "turned off: an undelivered message or filing is lost",
                "leave outbox_dir unset for the default folder, or name a private folder");
  }
  // --check makes nothing but its own probes: a missing outbox is made by the first run that
  // needs it.
  if (platform::Result<fs::FileInfo> info = fs::Stat(dir);
      !info && info.error().kind == platform::ErrorKind::not_exist) {
    return Ok(name, dir + " does not exist yet; the first run that keeps something makes it");
  }
  std::vector<std::string> said;
  platform::Result<outbox::Outbox> box =
      outbox::Outbox::Open(dir, run.run_id, [&](const std::string& line) { said.push_back(line); });
  if (!box) {
    return Fail(name, dir + " cannot be used: " + box.error().text,
                "make it a folder that only this user owns and writes, or set outbox_dir");
  }
  // One `now` serves both the survey and each waiting age, so all ages are measured from the same
  // instant.
  const outbox::Clock::time_point now = outbox::Clock::now();
  platform::Result<std::vector<outbox::Listed>> listed = box->Survey(now);
  if (!listed) {
    return Fail(name, dir + " cannot be listed: " + listed.error().text,
                "make it a folder that only this user owns and writes, or set outbox_dir");
  }
  const OutboxCount count = CountListed(*listed);
  std::string detail = dir + " is private and writable; " + std::to_string(count.waiting) +
                       (count.waiting == 1 ? " entry waits" : " entries wait") + ", " +
                       std::to_string(count.being_sent) + " being sent";
  std::optional<std::chrono::seconds> longest;
  // Only waiting items with a parsed entry are aged; being-sent items and unreadable ones are
  // skipped. With none, no age is appended.
  for (const outbox::Listed& item : *listed) {
    if (item.state != outbox::Listed::State::waiting || !item.entry) continue;
    const std::chrono::seconds waited = outbox::Waited(*item.entry, now);
    if (!longest || waited > *longest) longest = waited;
  }
  if (longest) detail += ", the oldest seen waiting for " + FormatAge(*longest);
  if (count.waiting > 0) {
    return Warn(name, detail,
                "run crashreport --send-outbox --now to send them at once, whatever their "
                "backoff; crashreport --outbox lists them");
  }
  return Ok(name, detail);
}

// The webhook's URL if it is well formed: http or https, with a host.
std::optional<std::string> UrlProblem(const std::string& url) {
  if (std::optional<std::string> text = UrlTextProblem(url)) return text;
  http::Url parts;
  if (std::optional<http::ParseFailure> failure = http::ParseUrl(url, parts)) {
    return failure->reason;  // the reason alone never repeats a piece of the URL
  }
  if (parts.scheme != "http" && parts.scheme != "https") return "not an http or https URL";
  if (parts.host.empty()) return "no host";
  if (!PortInRange(parts.port)) return "invalid port after host";
  return std::nullopt;
}

// An empty URL is not configured. A malformed one is reported with its key, but the URL itself is
// not echoed. A well-formed one is shown redacted, along with the proxy that would carry it.
CheckResult CheckWebhook(const char* which, const char* key, const std::string& url) {
  const std::string name = std::string(which) + " webhook";
  const std::string set_it = std::string("set ") + key + " in crashreport.ini";
  if (url.empty()) return Fail(name, "not configured", set_it);
  if (std::optional<std::string> problem = UrlProblem(url)) {
    return Fail(name, std::string(key) + " is malformed: " + *problem,
                set_it + " to the webhook's whole https:// URL");
  }
  const std::optional<std::string> proxy = http::ProxyForUrl(url);
  return Ok(name, http::RedactUrl(url) + ", " +
                      (proxy ? "through the proxy " + http::RedactUrl(*proxy) : "no proxy"));
}

// What a refusal of the test message means, and what to do about it.
std::string AnswerAdvice(int status) {
  if (status == 429) {
    return "the webhook is busy and asks for fewer messages: a crash run's message is kept and "
           "sent later; try --send-test again in a minute";
  }
  if (status >= 500 && status < 600) {
    return "the webhook's service has a fault of its own, not this machine: a crash run's "
           "message is kept and sent later; try --send-test again later";
  }
  return "check that the webhook's URL is current";
}

// One post with no retry, bounded by http_timeout_seconds. A transport error and a refusal by the
// webhook are separate fails; a refusal prefers RefusalText and falls back to the HTTP status
// text.
CheckResult SendTest(const char* which, const std::string& url, const RunState& run) {
  const std::string name = std::string(which) + " webhook test message";
  platform::Result<http::Response> answer =
      PostOnce(url, TestMessageBody(run.username, run.hostname),
               Deadline::After(run.settings.http_timeout_seconds));
  if (!answer) {
    return Fail(name, answer.error().text, "check the network, the proxy and the webhook's URL");
  }
  if (!Accepted(*answer)) {
    return Fail(name, RefusalText(*answer).value_or(answer->status_text),
                AnswerAdvice(answer->status));
  }
  return Ok(name, "posted; the webhook answered " + answer->status_text);
}

// Slack's escapes for text in a message: &, < and >.
std::string SlackText(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// MB is bytes divided by 1,000,000, truncated. The threshold is compared in bytes, so 99,999,999
// shows as 99 MB and warns, while 100,000,000 is ok.
CheckResult ShareSpaceCheck(const std::string& root, std::uint64_t free_bytes) {
  const std::string detail =
      std::to_string(free_bytes / 1'000'000) + " MB free on the share of " + root;
  if (free_bytes < kShareSpaceLow) {
    return Warn("share space",
                detail + ", under " + std::to_string(kShareSpaceLow / 1'000'000) +
                    " MB: a crash folder may not fit",
                "free space on the share, or give it more room");
  }
  return Ok("share space", detail);
}

// Each name tries " (2)", " (3)" and so on until it is unused among names already given, in vector
// order. Example: {"a", "a (2)", "a"} gives the third entry "a (3)", because "a (2)" is taken.
void MakeNamesUnique(std::vector<CheckResult>& checks) {
  std::vector<std::string> names;
  for (CheckResult& check : checks) {
    std::string name = check.name;
    for (int n = 2; std::find(names.begin(), names.end(), name) != names.end(); ++n) {
      name = check.name + " (" + std::to_string(n) + ")";
    }
    check.name = name;
    names.push_back(name);
  }
}

// `resize(4)` pads "ok" to "ok  "; "warn" and "FAIL" are already four letters. This lines the
// names up in one column. A fix is printed only for warn and fail.
std::string FormatCheck(const CheckResult& check) {
  std::string line = StatusWord(check.status);
  line.resize(4, ' ');
  line += " " + check.name + ": " + check.detail;
  if (check.status != CheckStatus::ok && !check.fix.empty()) line += "; to fix: " + check.fix;
  return line + "\n";
}

// `std::max` relies on the enum's declared order ok < warn < fail. An empty list gives "ok" and an
// empty array. JSON statuses are lowercase, unlike the "FAIL" of the text lines.
std::string ChecksJson(const std::vector<CheckResult>& checks) {
  CheckStatus worst = CheckStatus::ok;
  for (const CheckResult& check : checks) worst = std::max(worst, check.status);
  const auto word = [](CheckStatus status) {
    return status == CheckStatus::ok ? "ok" : status == CheckStatus::warn ? "warn" : "fail";
  };
  std::string json = "{\"status\":" + platform::JsonString(word(worst)) + ",\"checks\":[";
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const CheckResult& check = checks[i];
    json += (i > 0 ? "," : "");
    json += "{\"name\":" + platform::JsonString(check.name) +
            ",\"status\":" + platform::JsonString(word(check.status)) +
            ",\"detail\":" + platform::JsonString(check.detail) +
            ",\"fix\":" + platform::JsonString(check.fix) + "}";
  }
  return json + "]}\n";
}

// User and host are Slack-escaped first and then JSON-escaped as part of the whole text. The
// backticks show them as code in the message.
std::string TestMessageBody(const std::string& user, const std::string& host) {
  const std::string text = "Test message from crashreport, sent by `" + SlackText(user) + "` on `" +
                           SlackText(host) +
                           "` with crashreport --check --send-test. No crash happened; nothing "
                           "needs doing.";
  return "{\"username\":\"auto-crashreporter\",\"icon_emoji\":\":ghost:\",\"text\":" +
         platform::JsonString(text) + "}";
}

// The order matters. Identity comes first, because the probes use `run.run_id`. Settings are
// loaded next, because every check reads them. Names are made unique before output, so both
// formats carry the same names.
int Check(const std::vector<std::string>& args) {
  bool send_test = false;
  bool json = false;
  if (!ParseSwitches("--check", args, {{"--send-test", &send_test}, {"--json", &json}})) {
    return kExitUsage;
  }
  RunState run;
  SetIdentity(run);
  std::vector<std::string> problems;
  run.settings = LoadRunSettings(problems);

  std::vector<CheckResult> checks;
  CheckSettings(run, problems, checks);
  checks.push_back(CheckTool());
  checks.push_back(CheckRepositoryRoot(run));
  // A copy, not a reference: the later `push_back` calls may reallocate `checks` and would leave a
  // reference dangling.
  const CheckResult root_check = checks.back();
  if (std::optional<CheckResult> space = CheckShareSpace(run, root_check)) {
    checks.push_back(*space);
  }
  checks.push_back(CheckGrouping(run.settings));
  if (std::optional<CheckResult> groups = CheckGroupsFolder(run, root_check)) {
    checks.push_back(*groups);
  }
  checks.push_back(CheckOutbox(run));
  checks.push_back(CheckLogFile(run));
  const struct {
    const char* which;
    const char* key;
    const std::string& url;
  } hooks[] = {{"default", "default_webhook_url", run.settings.default_webhook_url},
               {"automation", "automation_webhook_url", run.settings.automation_webhook_url}};
  for (const auto& hook : hooks) {
    // With one channel, automation crashes go to the default webhook: nothing more to check.
    if (hook.url.empty() && std::string_view(hook.key) == "automation_webhook_url" &&
        !run.settings.default_webhook_url.empty()) {
      checks.push_back(Ok("automation webhook",
                          "not set: automation, unattended and nullrhi crashes go to the default "
                          "webhook"));
      continue;
    }
    checks.push_back(CheckWebhook(hook.which, hook.key, hook.url));
    // A test message is posted only to a webhook whose check is ok, so a malformed or missing URL
    // is never posted to.
    if (send_test && checks.back().status == CheckStatus::ok) {
      checks.push_back(SendTest(hook.which, hook.url, run));
    }
  }

  checks.push_back(CheckScheduled());

  MakeNamesUnique(checks);
  std::string out;
  if (json) {
    out = ChecksJson(checks);
  } else {
    for (const CheckResult& check : checks) out += FormatCheck(check);
  }
  platform::WriteStdout(out);
  // Only a fail changes the exit status; warnings still exit with kExitOk.
  const bool failed = std::any_of(checks.begin(), checks.end(), [](const CheckResult& check) {
    return check.status == CheckStatus::fail;
  });
  return failed ? kExitFailed : kExitOk;
}

}  // namespace crashreport::commands
