// The run: start-up, then the stages in their fixed order.
#include "run.h"
#include "delivery.h"
#include "diagnostics.h"
#include "filing.h"
#include "kept.h"
#include "message.h"
#include "own_work.h"
#include "rollups.h"
#include "run_state.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

#include "grouping/signature.h"
#include "platform/flags.h"
#include "platform/fs/fs.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/system/system.h"

namespace crashreport {
namespace {

constexpr int kExitRefused = 1;
constexpr int kExitFatal = 2;

// The fatal stop: the error, a blank line, and where the run was when it happened.
int Panic(const platform::Error& error, std::string_view stage, std::string_view function) {
  platform::LogToFile("panic: " + error.text);
  std::string text = "panic: " + error.text + "\n\n";
  text += "stage " + std::string(stage) + " [running]:\n";
  text += "crashreport::" + std::string(function) + "\n";
  text += "crashreport::Run\nmain\n";
  platform::WriteStderr(text);
  return kExitFatal;
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  return joined;
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

// A filing that failed: it waits for a later run when its cause may pass, else it is over. The
// message says why nothing is filed, when there is a line for it (FilingNote). True when the
// filing is kept for a later run.
bool FilingOutcome(OwnWork& work, const platform::Error& error, const std::string& src_dir) {
  const bool waits = FilingMayPassLater(error, src_dir);
  if (waits) {
    work.FilingWaits(error.text);
  } else {
    work.FilingOver();
  }
  const bool kept = waits && work.holds_filing();
  if (std::optional<std::string> note = FilingNote(error, kept)) work.AddNote(*note);
  return kept;
}

// The answer to a first argument that begins with '-' (or is the system's help switch, "/?" on
// Windows): the usage or the version on standard output (status 0), or, for any other, or for
// one followed by more arguments, the mistake and the usage on standard error (status 2).
int RunStartOption(const std::vector<std::string>& args) {
  const std::string& arg = args[1];
  const bool usage =
      arg == "-h" || arg == "-help" || arg == "--help" || platform::IsSystemHelpSwitch(arg);
  if ((usage || arg == "--version") && args.size() > 2) {
    platform::WriteStderr("crashreport: " + arg + " takes no argument (got " + args[2] + ")\n" +
                          Usage());
    return kExitFatal;
  }
  if (usage) {
    platform::WriteStdout(Usage());
    return 0;
  }
  if (arg == "--version") {
    platform::WriteStdout("crashreport " CRASHREPORT_VERSION "\n");
    return 0;
  }
  // A first argument of two dashes names a command, and this one names none.
  if (arg.starts_with("--")) {
    platform::WriteStderr("crashreport: unknown command " + arg + "\n" + Usage());
    return kExitFatal;
  }
  platform::WriteStderr("crashreport: the crash folder must be the first argument\n" + Usage());
  return kExitFatal;
}

}  // namespace

void DefineFlags(platform::FlagSet& flags, RunOptions& options) {
  flags.String(&options.buildVersion, "BuildVersion", "0", "build version (CL # or what have you)");
  flags.Bool(&options.isAutomationTest, "AutomationTest", false,
             "is this from an automated test (should save to a different place)?");
  flags.String(&options.appName, "AppName", "0", "unused");
  flags.String(&options.crashGuid, "CrashGUID", "0", "unused");
  flags.String(&options.debugSymbols, "DebugSymbols", "0", "unused");
  flags.Bool(&options.isUnattended, "Unattended", false, "is an unattended build");
  flags.Bool(&options.isNullRhi, "nullrhi", false, "is a nullrhi build");
}

std::string Usage() {
  RunOptions options;
  platform::FlagSet flags("flags");
  DefineFlags(flags, options);
  return "usage: crashreport <crash folder> [options]\n"
         "           file and announce a crash, as the engine starts it (the options are below)\n"
         "       crashreport --check [--send-test] [--json]\n"
         "           check this machine's set-up, posting nothing; --send-test posts a test\n"
         "           message to each webhook; --json prints the checks as one JSON document\n"
         "       crashreport --send-outbox [--now]\n"
         "           send what waits in the outbox (kept filings, then kept messages), with no "
         "crash;\n"
         "           --now sends it all at once, whatever its backoff\n"
         "       crashreport --outbox [--json]\n"
         "           list what waits in the outbox\n"
         "       crashreport --groups [--json]\n"
         "           list the call stacks grouped on the share, their windows and counts\n"
         "       crashreport --schedule | --unschedule\n"
         "           register (or remove) for this user a sender that runs --send-outbox at\n"
         "           logon and every 15 minutes, with this program's full path, this folder\n"
         "           and the CRASHREPORT_* and XDG_STATE_HOME values in force\n"
         "       crashreport -h | -help | --help" +
         std::string(platform::IsSystemHelpSwitch("/?") ? " | /?" : "") +
         "\n"
         "       crashreport --version\n"
         "The crash folder must be the first argument.\n" +
         flags.Usage();
}

namespace {

// Start-up: the options and their echo, the identity, the settings and the first log lines.
// Nothing when the command line has no crash folder (said, with the usage).
std::optional<RunState> StartUp(const std::vector<std::string>& args) {
  RunState run;
  platform::FlagSet flags("flags");
  DefineFlags(flags, run);

  platform::WriteStdout("os.args [" + JoinArgs(args) + "]\n");

  // A parse error is reported by the parser and otherwise ignored: the run goes on with the
  // values set so far.
  std::string diagnostics;
  if (args.size() >= 3) {
    flags.Parse(std::vector<std::string>(args.begin() + 2, args.end()), diagnostics);
    platform::WriteStderr(diagnostics);
    platform::WriteStdout("We got flags buildVersion: " + run.buildVersion +
                          " isAutomationTest: " + BoolText(run.isAutomationTest) + "\n");
  } else {
    flags.Parse(args, diagnostics);
    platform::WriteStderr(diagnostics);
  }

  if (args.size() < 2) {
    platform::WriteStderr("crashreport: missing the crash folder: it must be the first argument\n" +
                          Usage());
    return std::nullopt;
  }

  SetIdentity(run);
  // The settings name the log file, so they are read before the first line is logged; their
  // problems are logged after it.
  std::vector<std::string> problems;
  run.settings = LoadRunSettings(problems);
  platform::SetLogFile(run.settings.log_file.value_or(""), run.run_id);
  platform::LogToFile("crash run: " + JoinArgs(args));
  for (const std::string& problem : problems) platform::Log(problem);
  for (const std::string& warning : run.settings.warnings) platform::Log(warning);
  for (const std::string& invalid : InvalidWebhookUrls(run.settings)) platform::Log(invalid);
  run.settings.repository_root = AbsoluteRoot(run.settings.repository_root);
  return run;
}

// What the filing stage files: nothing when there is no root, or the crash folder may not be
// copied into it (logged when the stage runs).
struct FilingPlan {
  std::optional<OwnFiling> filing;
  std::string why_not;  // the log line when nothing is filed
};

FilingPlan PlanFiling(const RunState& run, const std::string& src_dir) {
  const std::string& root = run.settings.repository_root;
  if (root.empty()) {
    return {std::nullopt, "no repository root is configured (repository_root); nothing copied"};
  }
  if (std::optional<std::string> uncopyable = UncopyableSourceReason(src_dir)) {
    return {std::nullopt, *uncopyable};
  }
  // A root inside the crash folder would copy the copy into itself.
  if (std::optional<std::string> inside = RootInsideSourceReason(root, src_dir)) {
    return {std::nullopt, *inside};
  }
  // The name is chosen among what the user folder holds now, before the message that links to it
  // is built and the work is written ahead.
  return {OwnFiling{src_dir, ChooseDestDir(root, run.username, src_dir)}, ""};
}

// Filing: the crash folder copied into the repository, whole or not at all; whatever happens to
// the copy, the crash is still announced. True when this run filed it.
bool FileOwnCrash(const RunState& run, const FilingPlan& plan, OwnWork& work) {
  if (!plan.filing) {
    platform::Log(plan.why_not);
    return false;
  }
  const std::string& root = run.settings.repository_root;
  const OwnFiling& filing = *plan.filing;
  if (std::optional<platform::Error> missing = MissingRoot(root)) {
    const bool kept = FilingOutcome(work, *missing, filing.source);
    platform::Log(kept ? missing->text + "; the filing is kept" : missing->text);
    return false;
  }
  if (auto filed = FileCrash(filing.source, root, filing.destination, run.run_id); !filed) {
    platform::Log("copy to " + filing.destination + " failed: " + filed.error().text);
    FilingOutcome(work, filed.error(), filing.source);
    return false;
  }
  platform::Log("filed the crash folder at " + filing.destination);
  work.FilingOver();
  return true;
}

// The line that tells the message's fate: `start` (delivered, kept or lost), then what the
// webhook answered or why it was not reached.
//   "message delivered to the default webhook: 200 OK"
//   "message kept in the outbox; a later run will send it: no answer from the default webhook:
//    Post ...: Couldn't connect to server"
std::string FateLine(const std::string& start, const char* webhook,
                     const platform::Result<platform::http::Response>& response) {
  if (!response) {
    return start + ": no answer from the " + webhook + " webhook: " + response.error().text;
  }
  return start + ": the " + webhook + " webhook answered " + AnswerText(*response);
}

// Logs the fate of the run's own message in one line and gives the run's exit status. `kept` starts
// the line for a message that may get through later.
int MessageFate(const char* webhook_name,
                const platform::Result<platform::http::Response>& response,
                const std::string& kept) {
  if (MayPassLater(response)) {
    platform::Log(FateLine(kept, webhook_name, response));
  } else if (Accepted(*response)) {
    platform::Log(std::string("message delivered to the ") + webhook_name +
                  " webhook: " + response->status_text);
  } else {
    platform::Log("message dropped: the " + std::string(webhook_name) +
                  " webhook refused it: " + AnswerText(*response));
  }
  if (!response) return Panic(response.error(), "delivery", "slack_post");
  return Accepted(*response) ? 0 : kExitRefused;
}

// Delivery, then what earlier runs kept: their filings, then their messages, within one budget.
// The run's own message stays claimed by this run until its fate is known, so that the pass
// never sends it a second time. Its fate is logged in one line. Gives the run's exit status.
int Deliver(const RunState& run, const outbox::Outbox* box, OwnWork& work) {
  // A webhook that gave no answer or a 5xx to the run's own message gets nothing more.
  std::set<outbox::Webhook> skipped;
  const auto work_off_outbox = [&] {
    if (box != nullptr) WorkOffOutbox(*box, run, skipped);
  };
  const char* webhook_name = WebhookName(OwnWebhook(run));
  if (auto webhook = ChooseWebhookUrl(run); !webhook) {
    // A run with the setting in place sends it.
    work_off_outbox();
    platform::Log(work.MessageWaits(webhook.error().text) + ": " + webhook.error().text);
    return Panic(webhook.error(), "delivery", "slack_post");
  }
  auto response = slack_post(run, work.body());
  // A message delivered, or refused for good, leaves the outbox at once: the only window in which
  // a later run could post it again is between the webhook's answer and this removal. One that
  // may get through later stays held through the pass, so that the pass never sends it too.
  const bool may_pass_later = MayPassLater(response);
  if (!may_pass_later) work.MessageOver();
  if (IsDown(response)) skipped.insert(OwnWebhook(run));
  work_off_outbox();
  const std::string kept =
      may_pass_later
          ? work.MessageWaits(response ? response->status_text : "no answer from the webhook")
          : std::string();
  return MessageFate(webhook_name, response, kept);
}

// The window's lead posts its full message at once, as its own record's roll-up: claimed on the
// share, posted, and gone once the webhook took it; left for the window's roll-up when it may
// pass later. Gives the run's exit status, as Deliver does.
int DeliverLead(const RunState& run, const outbox::Outbox& box, const grouping::Group& group,
                const grouping::Joined& joined, const std::string& body) {
  std::set<outbox::Webhook> skipped;
  const char* webhook_name = WebhookName(OwnWebhook(run));
  platform::Result<grouping::RollUp> claim = group.Claim(joined.window, joined.record);
  if (!claim || claim->claims.empty()) {
    WorkOffOutbox(box, run, skipped);
    platform::Log("message left to its group's roll-up: " +
                  (claim ? std::string("another run holds it") : claim.error().text));
    return 0;
  }
  auto response = slack_post(run, body);
  if (MayPassLater(response)) {
    if (platform::Result<void> back = group.Unclaim(*claim); !back) {
      platform::Log("grouping: " + back.error().text);
    }
  } else if (platform::Result<void> gone = group.Posted(*claim); !gone) {
    platform::Log("grouping: " + gone.error().text);
  }
  if (IsDown(response)) skipped.insert(OwnWebhook(run));
  WorkOffOutbox(box, run, skipped);
  return MessageFate(webhook_name, response,
                     "message kept as its group's roll-up; a later run will send it");
}

// Grouping: a crash whose signature has a window open on the share is counted there, not posted;
// the first crash of a window is posted in full, with a line more. Nothing when the crash is not
// grouped (grouping off, no signature, or the share or the outbox cannot take it): its message is
// posted as ever. Gives the run's exit status when it is grouped.
std::optional<int> JoinGroup(const RunState& run, const outbox::Outbox* box, OwnWork& work,
                             const CrashInfo& info, const std::string& url,
                             const std::string& src_dir, bool filed, bool tool_failed) {
  const std::optional<std::string> signature = CrashSignature(run, info.Callstack, tool_failed);
  if (!signature) return std::nullopt;
  const auto not_grouped = [](const std::string& why) -> std::optional<int> {
    platform::Log("grouping: " + why + "; the message is posted as it is");
    return std::nullopt;
  };
  // A counted crash's message waits on the run that keeps its roll-up due: without an outbox,
  // or without its own filing done, nothing would.
  if (box == nullptr) return not_grouped("no outbox keeps the roll-up due");
  if (!filed) return not_grouped("the crash was not filed in this run");
  if (!work.holds_message()) return not_grouped("the outbox does not hold the message");
  platform::Result<grouping::Group> group =
      grouping::Group::Open(run.settings.repository_root, *signature, run.run_id);
  if (!group) return not_grouped(group.error().text);
  const std::string lead_body = AddNote(work.body(), kLaterCrashesNote);
  grouping::Lead lead;
  lead.webhook_hash = grouping::WebhookHash(*ChooseWebhookUrl(run));
  // The call stack holds each backslash doubled, as its message shows it; the top frame is kept
  // as the report wrote it.
  const std::string top = grouping::TopFrame(info.Callstack, run.settings.group_skip_frames);
  for (std::size_t i = 0; i < top.size(); ++i) {
    lead.top_frame += top[i];
    if (top[i] == '\\' && i + 1 < top.size() && top[i + 1] == '\\') ++i;
  }
  lead.message = lead_body;
  platform::Result<grouping::Joined> joined =
      group->Join(std::chrono::minutes(run.settings.group_window_minutes), lead,
                  OwnRecord(run, url, platform::path::Base(src_dir)));
  if (!joined) return not_grouped(joined.error().text);
  const bool leads = joined->role == grouping::Joined::Role::lead;
  if (!work.Grouped(RollUpEntry(run, *signature, *joined, platform::path::Base(src_dir)))) {
    // Its record is on the share, and its message still held: it is posted, and counted too.
    // The lead's full message goes from here alone.
    if (leads) {
      if (platform::Result<grouping::RollUp> own = group->Claim(joined->window, joined->record)) {
        (void)group->Posted(*own);
      }
    }
    return not_grouped("the roll-up due could not be kept in the outbox");
  }
  if (leads) {
    platform::Log("grouping: the first crash with signature " + *signature + " in window " +
                  grouping::WindowName(joined->window) + "; posted in full");
    return DeliverLead(run, *box, *group, *joined, lead_body);
  }
  platform::Log("grouping: counted with " + *signature + " in window " +
                grouping::WindowName(joined->window) + "; not posted");
  platform::WriteStdout("counted with " + *signature + "; not posted\n");
  std::set<outbox::Webhook> skipped;
  WorkOffOutbox(*box, run, skipped);
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  // A first argument that begins with '-' (or "/?" on Windows) is never a crash folder: it asks
  // for the usage or the version, or it is a mistake. Nothing is run, filed or posted.
  if (args.size() >= 2 && (args[1].starts_with('-') || platform::IsSystemHelpSwitch(args[1]))) {
    return RunStartOption(args);
  }

  std::optional<RunState> started = StartUp(args);
  if (!started) return kExitFatal;
  const RunState& run = *started;
  const std::string& srcDir = args[1];
  // A crash folder that is surely not there (a mistyped path, or a word such as "help") stops
  // the run: nothing is filed, posted or kept. One that cannot be reached for any other reason
  // (a share that is down, access denied) is still announced.
  if (platform::fs::SurelyNoFolder(srcDir)) {
    const std::string said = "crashreport: " + srcDir + ": no such crash folder";
    platform::LogToFile(said);
    platform::WriteStderr(said + "\n");
    return kExitFatal;
  }

  // Diagnostics. A tool that failed or could not be started does not stop the run: the crash is
  // filed and announced without its report, and the run ends with the tool's panic.
  const DiagRun diag = RunMinidumpDiag(srcDir);

  // Destination (its name chosen when there is something to file), crash info and the crash
  // summary.
  const FilingPlan plan = PlanFiling(run, srcDir);
  const std::string destDir = plan.filing
                                  ? plan.filing->destination
                                  : DestDir(run.settings.repository_root, run.username, srcDir);
  const CrashInfo info = GetCrashInfo(run, srcDir, diag);
  platform::WriteStdout(FormatCrashSummary(info));

  // The message is built before the copy: its link does not depend on how the copy ends.
  const std::string url = GetUrl(destDir);
  Message msg{"", run.username, run.hostname, info.Callstack, info.BuildVersion, url, {}};
  if (diag.Failed()) msg.Notes.push_back(diag.Note());
  auto body = build_json(msg);
  if (!body) return Panic(body.error(), "message", "build_json");

  // Written ahead: the filing and its message are kept in the outbox, claimed by this run, before
  // the copy begins, so that a run killed at any later point leaves both to a later run.
  std::string no_outbox;
  std::optional<outbox::Outbox> box = OpenOutbox(run, no_outbox);
  const outbox::Outbox* outbox = box ? &*box : nullptr;
  OwnWork work = OwnWork::WriteAhead(outbox, run, std::move(*body), srcDir, plan.filing, no_outbox);

  const bool filed = FileOwnCrash(run, plan, work);
  if (std::optional<int> grouped =
          JoinGroup(run, outbox, work, info, url, srcDir, filed, diag.Failed())) {
    return *grouped;
  }
  const int status = Deliver(run, outbox, work);
  // A delivery that stopped the run has said its panic; otherwise a tool that failed says its own,
  // after the webhook's answer, and decides the status whatever that answer was.
  if (diag.Failed() && status != kExitFatal) {
    return Panic(platform::Error{diag.reason}, "diagnostics", "RunMinidumpDiag");
  }
  return status;
}

}  // namespace crashreport
