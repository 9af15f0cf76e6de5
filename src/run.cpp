// The run: start-up, then the stages in their fixed order.
#include "run.h"
#include "delivery.h"
#include "diagnostics.h"
#include "filing.h"
#include "kept.h"
#include "message.h"
#include "run_state.h"

#include <chrono>
#include <cstdint>
#include <set>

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

// The answer to a first argument that begins with '-': the usage or the version on standard
// output (status 0), or, for any other, the mistake and the usage on standard error (status 2).
int RunStartOption(std::string_view arg) {
  if (arg == "-h" || arg == "-help" || arg == "--help") {
    platform::WriteStdout(Usage());
    return 0;
  }
  if (arg == "--version") {
    platform::WriteStdout("crashreport " CRASHREPORT_VERSION "\n");
    return 0;
  }
  // A first argument of two dashes names a command, and this one names none.
  if (arg.starts_with("--")) {
    platform::WriteStderr("crashreport: unknown command " + std::string(arg) + "\n" + Usage());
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
         "       crashreport --send-outbox\n"
         "           send what waits in the outbox (kept filings, then kept messages), with no "
         "crash\n"
         "       crashreport --outbox [--json]\n"
         "           list what waits in the outbox\n"
         "       crashreport -h | -help | --help\n"
         "       crashreport --version\n"
         "The crash folder must be the first argument.\n" +
         flags.Usage();
}

int Run(const std::vector<std::string>& args) {
  // A first argument that begins with '-' is never a crash folder: it asks for the usage or the
  // version, or it is a mistake. Nothing is run, filed or posted.
  if (args.size() >= 2 && args[1].starts_with('-')) return RunStartOption(args[1]);

  // Start-up: the options, their echo, the identity and the log line.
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
    return kExitFatal;
  }

  SetIdentity(run);
  // The settings name the log file, so they are read before the first line is logged; their
  // problems are logged after it.
  std::vector<std::string> problems;
  run.settings = LoadRunSettings(problems);
  platform::SetLogFile(run.settings.log_file.value_or(""), run.run_id);
  platform::LogToFile("crash run: " + JoinArgs(args));
  platform::Log(BoolText(run.isAutomationTest));
  for (const std::string& problem : problems) platform::Log(problem);
  for (const std::string& invalid : InvalidWebhookUrls(run.settings)) platform::Log(invalid);
  run.settings.repository_root = AbsoluteRoot(run.settings.repository_root);
  const std::string& srcDir = args[1];

  // Diagnostics.
  if (auto ran = RunMinidumpDiag(srcDir); !ran) {
    return Panic(ran.error(), "diagnostics", "RunMinidumpDiag");
  }

  // Destination, crash info and the crash summary.
  const std::string destDir = DestDir(run.settings.repository_root, run.username, srcDir);
  const CrashInfo info = GetCrashInfo(run, srcDir);
  platform::WriteStdout(FormatCrashSummary(info));

  // The message is built before the copy: its link does not depend on how the copy ends.
  const std::string url = GetUrl(destDir);
  Message msg{"", run.username, run.hostname, info.Callstack, info.BuildVersion, url};
  auto body = build_json(msg);
  if (!body) return Panic(body.error(), "message", "build_json");

  // Written ahead: the filing and the message are kept in the outbox, claimed by this run, before
  // the copy begins, so that a run killed at any later point leaves both to a later run. They are
  // one entry, a filing that carries its message, so that no kill leaves one without the other;
  // a message alone when there is nothing to file.
  std::string no_outbox;
  std::optional<outbox::Outbox> box = OpenOutbox(run, no_outbox);
  const std::string& root = run.settings.repository_root;
  std::optional<std::string> uncopyable = UncopyableSourceReason(srcDir);
  // A root inside the crash folder would copy the copy into itself.
  std::optional<std::string> inside = RootInsideSourceReason(root, srcDir);
  std::optional<outbox::Claimed> own_filing;   // the filing, with the message, while it may pass
  std::optional<outbox::Claimed> own_message;  // the message alone
  if (box) {
    if (!root.empty() && !uncopyable && !inside) {
      own_filing = KeepFilingAhead(*box, run, srcDir, destDir, *body);
    }
    if (!own_filing) own_message = KeepMessageAhead(*box, run, *body, srcDir);
    if (!own_filing && !own_message) no_outbox = "the outbox cannot keep it";
  }

  // Filing; whatever happens to the copy, the crash is still announced. A filing that failed for
  // a cause that may pass stays held, with its message, until the message's fate is known; one
  // that is done leaves the message alone in its entry, still held.
  std::string filing_why;
  const auto filing_over = [&](bool may_pass_later, const std::string& why) {
    if (!own_filing) return;
    if (may_pass_later) {
      filing_why = why;
      return;
    }
    own_filing->entry = MessageOnly(own_filing->entry);
    own_message.emplace(std::move(*own_filing));
    own_filing.reset();
  };
  if (root.empty()) {
    platform::Log("no repository root is configured (repository_root); nothing copied");
  } else if (uncopyable) {
    platform::Log(*uncopyable);
  } else if (inside) {
    platform::Log(*inside);
  } else if (std::optional<platform::Error> missing = MissingRoot(root)) {
    platform::Log(missing->text);
    filing_over(FilingMayPassLater(*missing, srcDir), missing->text);
  } else if (auto filed = FileCrash(srcDir, root, destDir, run.run_id); !filed) {
    platform::Log("copy to " + destDir + " failed: " + filed.error().text);
    filing_over(FilingMayPassLater(filed.error(), srcDir), filed.error().text);
  } else {
    platform::Log("filed the crash folder at " + destDir);
    filing_over(false, "");
  }

  // Delivery, then what earlier runs kept: their filings, then their messages, within one
  // budget. The run's own message stays claimed by this run until the end, so that the pass
  // never sends it a second time.
  // A webhook that gave no answer or a 5xx to the run's own message gets nothing more.
  std::set<outbox::Webhook> skipped;
  const auto work_off_outbox = [&] {
    if (box) WorkOffOutbox(*box, run, skipped);
  };
  // A message that may get through later stays kept; one that will not, or was delivered, goes.
  // Without an outbox, one that may get through later is lost, and said so.
  const auto message_over = [&](bool may_pass_later, const std::string& why) {
    if (own_filing) {
      // The filing waits for a later run. A message that may pass later is kept apart, so that
      // it goes whatever becomes of the filing.
      if (may_pass_later) {
        outbox::Entry message = MessageOnly(own_filing->entry);
        ++message.tries;
        message.last_try = std::chrono::system_clock::now();
        message.last_error = why;
        KeepMessageApart(*box, *own_filing, message);
      } else {
        own_filing->entry = FilingOnly(own_filing->entry);
      }
      ReleaseOwn(*box, *own_filing, filing_why,
                 "filing kept in the outbox; a later run will retry it");
      if (may_pass_later) {
        platform::Log("message kept in the outbox; a later run will send it");
      }
      own_filing.reset();
    } else if (own_message) {
      if (may_pass_later) {
        ReleaseOwn(*box, *own_message, why, "message kept in the outbox; a later run will send it");
      } else {
        DoneOwn(*box, *own_message);
      }
      own_message.reset();
    } else if (may_pass_later) {
      platform::Log("message lost: " + no_outbox);
    }
  };
  if (auto webhook = ChooseWebhookUrl(run); !webhook) {
    // A run with the setting in place sends it.
    work_off_outbox();
    message_over(true, webhook.error().text);
    return Panic(webhook.error(), "delivery", "slack_post");
  }
  auto response = slack_post(run, *body);
  // A message delivered, or refused for good, leaves the outbox at once: the only window in which
  // a later run could post it again is between the webhook's answer and this removal. One that
  // may get through later stays held through the pass, so that the pass never sends it too.
  const bool may_pass_later = MayPassLater(response);
  if (!may_pass_later) message_over(false, "");
  if (IsDown(response)) skipped.insert(OwnWebhook(run));
  work_off_outbox();
  if (may_pass_later) {
    message_over(true, response ? response->status_text : "no answer from the webhook");
  }
  if (!response) return Panic(response.error(), "delivery", "slack_post");
  if (auto refusal = RefusalText(*response)) {
    platform::Log(*refusal);
    return kExitRefused;
  }
  return 0;
}

}  // namespace crashreport
