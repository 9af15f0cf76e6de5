// Entry point: turns the command line into UTF-8 and chooses what it asks for. A first argument
// that begins with "--" is a command that posts no crash, never a crash folder; anything else is
// a crash run.
#include <string>
#include <vector>

#include "commands/check.h"
#include "commands/groups.h"
#include "commands/outbox_list.h"
#include "commands/schedule.h"
#include "commands/send_outbox.h"
#include "platform/system/system.h"
#include "run.h"

int main(int argc, char** argv) {
  // A parent that stops reading the output must not end the run before the crash is filed and
  // posted.
  platform::IgnoreBrokenPipes();
  namespace commands = crashreport::commands;
  const std::vector<std::string> args = platform::Arguments(argc, argv);
  // The commands that post no crash; every other first argument, --help and --version among
  // them, is the crash run's to judge.
  if (args.size() >= 2) {
    const std::string& command = args[1];
    const std::vector<std::string> options(args.begin() + 2, args.end());
    if (command == "--check") return commands::Check(options);
    if (command == "--send-outbox") return commands::SendOutbox(options);
    if (command == "--outbox") return commands::ListOutbox(options);
    if (command == "--groups") return commands::ListGroups(options);
    if (command == "--schedule") return commands::Schedule(options);
    if (command == "--unschedule") return commands::Unschedule(options);
  }
  return crashreport::Run(args);
}
