// The usage listing: the crash command line, the commands that post no crash, and the options.
#pragma once

#include <string>
#include <vector>

namespace crashreport::commands {

// The listing, ending with the crash run's options:
//   Usage:
//     crashreport <crash folder> [options]   file and announce a crash (as the engine starts it)
//     crashreport --check [--send-test] [--json]
//     ...
std::string Usage();

// `crashreport --help`: the listing on standard output; status 0, or 2 for an option after it.
int Help(const std::vector<std::string>& args);

// A first argument that begins with "--" and names no command: a line and the listing on
// standard error; status 2.
int UnknownCommand(const std::string& command);

}  // namespace crashreport::commands
