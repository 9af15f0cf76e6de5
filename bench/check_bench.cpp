// `crashreport --check` without --send-test on a machine set up right: a settings file beside the
// program, a reachable share folder (a local folder here), the outbox and the log file as a run
// left them. Target: under 100 ms.
//
// Whether the sender is scheduled is not counted: asking systemctl or crontab is the scheduler's
// time, not the program's. PATH is set to an empty folder for the timed runs, so that neither is
// found and that check answers at once ("no scheduler", a warn).
//
//   check_bench <path to crashreport> <path to the stand-in tool>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: check_bench <crashreport> <stand-in tool>\n");
    return 2;
  }
  const fs::path work = bench::MakeRunFolder("check-bench", argv[2]);
  // The program where a deployment puts it, beside the tool, with its settings file.
  const fs::path bin = work / "Engine/Binaries/Win64";
  const fs::path program = bin / "crashreport";
  fs::copy_file(fs::absolute(argv[1]), program);
  fs::create_directories(work / "share");
  std::ofstream(bin / "crashreport.ini")
      << "repository_root = " << (work / "share").string() << "\n"
      << "default_webhook_url = http://127.0.0.1:9/services/B/E/NCH\n"
      << "automation_webhook_url = http://127.0.0.1:9/services/B/A/NCH\n"
      << "outbox_dir = " << (work / "outbox").string() << "\n"
      << "log_file = " << (work / "crashreport.log").string() << "\n";
  // Nothing from the shell's environment overrides the file.
  for (const char* name : {"CRASHREPORT_REPOSITORY_ROOT", "CRASHREPORT_DEFAULT_WEBHOOK_URL",
                           "CRASHREPORT_AUTOMATION_WEBHOOK_URL", "CRASHREPORT_OUTBOX_DIR",
                           "CRASHREPORT_LOG_FILE", "CRASHREPORT_HTTP_TIMEOUT_SECONDS",
                           "CRASHREPORT_OUTBOX_SEND_SECONDS", "http_proxy", "HTTP_PROXY"}) {
    unsetenv(name);
  }
  setenv("USER", "bench", 1);
  setenv("USERNAME", "bench", 1);
  if (chdir((work / "Game/Binaries/Win64").c_str()) != 0) return 1;

  // The outbox and the log file as an earlier run left them, and the user's folder on the share.
  fs::create_directories(work / "outbox");
  fs::permissions(work / "outbox", fs::perms::owner_all);
  std::ofstream(work / "crashreport.log") << "an earlier run\n";
  fs::create_directories(work / "share/bench");

  // No systemctl and no crontab: the scheduler is not asked.
  const fs::path no_scheduler = work / "no-scheduler";
  fs::create_directories(no_scheduler);
  setenv("PATH", no_scheduler.c_str(), 1);

  // One run whose output is kept, to show that the checks pass.
  const fs::path out = work / "check.out";
  const std::string once = "'" + program.string() + "' --check > '" + out.string() + "' 2>&1";
  const int status = std::system(once.c_str());
  const std::string text = ReadAll(out);
  if (status != 0 || text.find("FAIL ") != std::string::npos) {
    std::fprintf(stderr, "warning: --check did not pass:\n%s", text.c_str());
  }

  const int runs = 20;
  const bench::Measure best = bench::BestOf(runs, {program.string(), "--check"});
  std::printf(
      "--check, no --send-test (best of %d): %.1f ms, peak memory %.1f MiB (target: under "
      "100 ms)\n",
      runs, best.seconds * 1e3, static_cast<double>(best.peak_kib) / 1024);
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(work);
  return best.seconds < 0.1 ? 0 : 1;
}
