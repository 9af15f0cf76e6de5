// A crash storm: 50 runs start together against a webhook stand-in that takes one message a
// second with bursts of 3 and answers 429 over that; then runs go on one after another, as later
// crashes would, until the outbox is empty. Reports how many runs and seconds it took to deliver
// the 50 messages; the webhook's own limit puts the floor near 50 s.
//   storm_bench <path to crashreport> <path to the stand-in tool> <path to webhook_server.py>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace fs = std::filesystem;

namespace {

// Starts `argv` with its standard output on a pipe; gives its id and the pipe's read end.
pid_t Spawn(const std::vector<std::string>& argv, int* out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  *out = fds[0];
  return pid;
}

// Starts the program on `crash` with its output on /dev/null; gives its id.
pid_t StartRun(const std::string& program, const std::string& crash) {
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(program.c_str(), program.c_str(), crash.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool OutboxEmpty(const fs::path& outbox) {
  if (!fs::exists(outbox)) return true;
  for (const auto& entry : fs::directory_iterator(outbox)) {
    if (entry.is_regular_file()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: storm_bench <crashreport> <stand-in tool> <webhook_server.py>\n");
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const fs::path work = bench::MakeRunFolder("storm_bench", argv[2]);

  int out = -1;
  const pid_t hook = Spawn({"python3", argv[3], "serve", "--record", (work / "hook.jsonl").string(),
                            "--mode", "rate:1:3"},
                           &out);
  char port[16] = {};
  for (std::size_t i = 0; i + 1 < sizeof port && read(out, port + i, 1) == 1 && port[i] != '\n';)
    ++i;
  const std::string url =
      "http://127.0.0.1:" + std::string(port, strcspn(port, "\n")) + "/services/B/E/NCH";
  setenv("CRASHREPORT_DEFAULT_WEBHOOK_URL", url.c_str(), 1);
  setenv("CRASHREPORT_REPOSITORY_ROOT", (work / "repo").c_str(), 1);
  setenv("CRASHREPORT_OUTBOX_DIR", (work / "outbox").c_str(), 1);
  setenv("USERNAME", "bench", 1);
  setenv("COMPUTERNAME", "BENCH", 1);
  setenv("STANDIN_REPORT", "none", 1);
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  if (chdir((work / "Game/Binaries/Win64").c_str()) != 0) return 1;

  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> storm;
  for (int i = 0; i < 50; ++i) {
    const fs::path crash = work / ("Crashes/Crash-Windows-S" + std::to_string(100 + i));
    fs::create_directories(crash);
    std::ofstream(crash / "Game.log") << "log " << i << "\n";
    storm.push_back(StartRun(program, crash.string()));
  }
  for (pid_t pid : storm) waitpid(pid, nullptr, 0);
  const double storm_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int later = 0;
  for (; later < 50 && !OutboxEmpty(work / "outbox"); ++later) {
    const fs::path crash = work / ("Crashes/Crash-Windows-L" + std::to_string(100 + later));
    fs::create_directories(crash);
    waitpid(StartRun(program, crash.string()), nullptr, 0);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("crash storm of 50 runs against a webhook taking 1 message a second:\n");
  std::printf("  the 50 runs together: %.1f s\n", storm_seconds);
  std::printf("  later runs until the outbox was empty: %d\n", later);
  std::printf("  all delivered after %.1f s (floor about 47 s: 50 messages, a burst of 3)\n",
              seconds);
  std::printf("  outbox empty: %s\n", OutboxEmpty(work / "outbox") ? "yes" : "NO");
  kill(hook, SIGTERM);
  waitpid(hook, nullptr, 0);
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(work);
  return 0;
}
