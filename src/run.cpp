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

Settings LoadRunSettings() {
  std::vector<std::string> problems;
  std::string ini =
      platform::path::Join({platform::path::Dir(platform::ExecutablePath()), "crashreport.ini"});
  Settings settings = LoadSettings(ini, platform::GetEnv, problems);
  for (const std::string& problem : problems) platform::Log(problem);
  for (const std::string& invalid : InvalidWebhookUrls(settings)) platform::Log(invalid);
  return settings;
}

// 16 hex digits from the system's random source; from the clock if that fails, which is unique
// enough to tell this run's staging folder and claims apart.
std::string MakeRunId() {
  if (platform::Result<std::string> random = platform::RandomHex(8)) return *random;
  const auto ticks =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 0; i < 16; ++i) id[15 - i] = kDigits[(ticks >> (4 * i)) & 0xF];
  return id;
}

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

  run.username = platform::UserName(platform::GetEnv);
  run.hostname = platform::MachineName(platform::GetEnv);
  run.run_id = MakeRunId();
  platform::Log(BoolText(run.isAutomationTest));
  const std::string& srcDir = args[1];
  run.settings = LoadRunSettings();
  run.settings.repository_root = AbsoluteRoot(run.settings.repository_root);

  // Diagnostics.
  if (auto ran = RunMinidumpDiag(srcDir); !ran) {
    return Panic(ran.error(), "diagnostics", "RunMinidumpDiag");
  }

  // Destination, crash info and the crash summary.
  const std::string destDir = DestDir(run.settings.repository_root, run.username, srcDir);
  const CrashInfo info = GetCrashInfo(run, srcDir);
  platform::WriteStdout(FormatCrashSummary(info));

  // Filing; whatever happens to the copy, the crash is still announced. A filing that failed
  // for a cause that may pass is kept for a later run at once, so that a run killed later does
  // not lose it.
  std::optional<outbox::Outbox> box = OpenOutbox(run);
  std::string keptDestination;
  if (run.settings.repository_root.empty()) {
    platform::Log("no repository root is configured (repository_root); nothing copied");
  } else if (auto reason = UncopyableSourceReason(srcDir)) {
    platform::Log(*reason);
  } else if (auto inside = RootInsideSourceReason(run.settings.repository_root, srcDir)) {
    platform::Log(*inside);
  } else if (auto filed = FileCrash(srcDir, destDir, run.run_id); !filed) {
    platform::Log("copy to " + destDir + " failed: " + filed.error().text);
    if (box && FilingMayPassLater(filed.error(), srcDir)) {
      KeepFiling(*box, srcDir, destDir);
      const platform::Result<std::string> absolute = platform::fs::Absolute(destDir);
      keptDestination = absolute ? *absolute : destDir;
    }
  } else {
    platform::Log("filed the crash folder at " + destDir);
  }
  const std::string url = GetUrl(destDir);

  // Message.
  Message msg{"", run.username, run.hostname, info.Callstack, info.BuildVersion, url};
  auto body = build_json(msg);
  if (!body) return Panic(body.error(), "message", "build_json");

  // Delivery, then what earlier runs kept: their filings, then their messages, within one
  // budget. A message that may get through later is kept after those have gone, so that this
  // run never sends it twice.
  const auto work_off_outbox = [&] {
    if (!box) return;
    const Deadline budget = Deadline::After(run.settings.outbox_send_seconds);
    PruneOutbox(*box);
    RetryKeptFilings(*box, run, budget, keptDestination);
    SendKeptMessages(*box, run, budget);
  };
  if (auto webhook = ChooseWebhookUrl(run); !webhook) {
    work_off_outbox();
    return Panic(webhook.error(), "delivery", "slack_post");
  }
  auto response = slack_post(run, *body);
  work_off_outbox();
  const bool delivered = response && response->status >= 200 && response->status < 300;
  if (box && !delivered && MayPassLater(response)) KeepMessage(*box, run, *body, srcDir);
  if (!response) return Panic(response.error(), "delivery", "slack_post");
  if (auto refusal = RefusalText(*response)) {
    platform::Log(*refusal);
    return kExitRefused;
  }
  return 0;
}

}  // namespace crashreport
