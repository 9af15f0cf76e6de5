// A crash storm: 50 runs start together against a webhook stand-in that takes one message a
// second with bursts of 3 and answers 429 over that; then `crashreport --send-outbox` runs every
// 10 s, as a scheduled task would (more often than the README's 15 minutes, to keep the bench
// short), until the outbox is empty. Reports how many passes and seconds it took to deliver the 50
// messages, and whether each arrived exactly once. The webhook's own limit puts the floor near
// 50 s; the outbox's backoff (1 min after a first failed try, then 2, 4, ...) adds to it.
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
#include <thread>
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
// Starts the program with one argument, a crash folder or a command, with its output on
// /dev/null; gives its id.
pid_t StartRun(const std::string& program, const std::string& argument) {
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(program.c_str(), program.c_str(), argument.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// How many times the webhook answered 200 to a message that names `crash`.
int Delivered(const fs::path& record, const std::string& crash) {
  std::ifstream in(record);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"answer\": 200") != std::string::npos &&
        line.find("/" + crash) != std::string::npos) {
      ++count;
    }
  }
  return count;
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
  fs::create_directories(work / "repo");  // the run makes only the user folder in it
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
  int passes = 0;
  const auto limit = start + std::chrono::minutes(15);
  while (!OutboxEmpty(work / "outbox") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    waitpid(StartRun(program, "--send-outbox"), nullptr, 0);
    ++passes;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int once = 0;
  int twice = 0;
  for (int i = 0; i < 50; ++i) {
    const int n = Delivered(work / "hook.jsonl", "Crash-Windows-S" + std::to_string(100 + i));
    if (n == 1) ++once;
    if (n > 1) ++twice;
  }
  std::printf("crash storm of 50 runs against a webhook taking 1 message a second:\n");
  std::printf("  the 50 runs together: %.1f s\n", storm_seconds);
  std::printf("  outbox passes, one every 10 s, until it was empty: %d\n", passes);
  std::printf("  outbox empty after %.1f s (floor about 47 s: 50 messages, a burst of 3)\n",
              seconds);
  std::printf("  delivered once: %d of 50; more than once: %d; outbox empty: %s\n", once, twice,
              OutboxEmpty(work / "outbox") ? "yes" : "NO");
  kill(hook, SIGTERM);
  waitpid(hook, nullptr, 0);
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(work);
  return 0;
}
