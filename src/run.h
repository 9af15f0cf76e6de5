// The crash report run: start-up, then the stages in the order they happen.
//
//   1. start-up: options, argument and option echo, identity, log line      (StartUp)
//   2. diagnostics: the minidump tool on the crash folder's single dump      (RunMinidumpDiag)
//   3. destination in the repository, its name chosen                        (ChooseDestDir)
//   4. crash info from the tool's report, and the crash summary line        (GetCrashInfo)
//   5. filing: the crash folder without its dumps, published whole          (FileCrash)
//   6. the link to the copy                                                   (GetUrl)
//   7. the message body                                                       (build_json)
//      the run's own work written ahead: the filing with its message         (OwnWork)
//   8. delivery to the webhook                                                (slack_post)
//   9. the outbox: kept filings retried, then kept messages sent
//      (RetryKeptFilings, SendKeptMessages)
#pragma once

#include <string>
#include <vector>

namespace crashreport {

// Runs the program with its command line (program path first); returns the exit status:
// 0 delivered, 1 the webhook refused the message, 2 a fatal stop, or a diagnostics tool that
// failed (the crash still filed and announced).
int Run(const std::vector<std::string>& args);

// The usage text: how the program is called, then its options. Printed for -h, -help and
// --help, and after a mistake in the first argument.
std::string Usage();

}  // namespace crashreport
