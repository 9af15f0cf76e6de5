// The usage listing and the answer to a command that does not exist.
#include "commands/help.h"

#include "commands/common.h"
#include "platform/flags.h"
#include "platform/system/system.h"
#include "run_state.h"

namespace crashreport::commands {

// A throwaway RunOptions and FlagSet exist only so that DefineFlags registers the crash run's
// options. flags.Usage() then lists them, so the listing follows DefineFlags without a second copy
// of the option names.
std::string Usage() {
  RunOptions options;
  platform::FlagSet flags("flags");
  DefineFlags(flags, options);
  return "Usage:\n"
         "  crashreport <crash folder> [options]\n"
         "      file and announce a crash (as the engine starts it; the options are below)\n"
         "  crashreport --check [--send-test] [--json]\n"
         "      check this machine's set-up, posting nothing; --send-test posts a test message\n"
         "      to each webhook; --json prints the checks as one JSON document\n"
         "  crashreport --send-outbox\n"
         "      send what waits in the outbox (kept filings, then kept messages), with no crash\n"
         "  crashreport --outbox [--json]\n"
         "      list what waits in the outbox\n"
         "  crashreport --help\n"
         "      this listing\n"
         "\n" +
         flags.Usage();
}

int Help(const std::vector<std::string>& args) {
  // With no switches allowed, any argument after --help is unknown and gives status 2.
  if (!ParseSwitches("--help", args, {})) return kExitUsage;
  platform::WriteStdout(Usage());
  return kExitOk;
}

int UnknownCommand(const std::string& command) {
  // Written to standard error, so standard output stays empty for a script.
  platform::WriteStderr("crashreport: unknown command " + command + "\n" + Usage());
  return kExitUsage;
}

}  // namespace crashreport::commands
