// Crash storms of 50 runs started together, each against a webhook stand-in that takes one
// message a second and answers 429 over that; then `crashreport --send-outbox` runs every 10 s, as
// a scheduled task would (more often than the README's 15 minutes, to keep the bench short),
// until every outbox is empty.
//
// 1. Grouping off, one machine (one outbox), bursts of 3: how many passes and seconds it took to
//    deliver the 50 messages, and whether each arrived exactly once. The webhook's own limit puts
//    the floor near 47 s; the outbox's backoff (1 min after a first failed try, then 2, 4, ...)
//    adds to it.
// 2. Grouping on (a window of 1 minute, the shortest), 50 machines (an outbox, a user and a host
//    name each) on one local share, three call stacks among them, no bursts: the posts accepted
//    for each call stack, the 429 answers, and the time until every crash was posted in full or
//    counted in a posted roll-up. The window's end by the share's time and the roll-up's own wait
//    (its window and 30 s, by the machine's clock) put the floor near 90 s.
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 50;
constexpr char kFullNote[] = "Later crashes with this call stack are counted and posted together.";

// Starts `argv` with its standard output on a pipe; gives its id and the pipe's read end.
pid_t Spawn(const std::vector<std::string>& argv, int* out) {
  std::fflush(stdout);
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

// A webhook stand-in in `mode`, recording into `record`; ended by its id on destruction.
class Hook {
 public:
  Hook(const std::string& script, const fs::path& record, const std::string& mode)
      : record_(record) {
    int out = -1;
    pid_ = Spawn({"python3", script, "serve", "--record", record.string(), "--mode", mode}, &out);
    char port[16] = {};
    for (std::size_t i = 0;
         i + 1 < sizeof port && read(out, port + i, 1) == 1 && port[i] != '\n';) {
      ++i;
    }
    close(out);
    url_ = "http://127.0.0.1:" + std::string(port, strcspn(port, "\n")) + "/services/B/E/NCH";
  }
  ~Hook() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;
  const std::string& url() const { return url_; }
  const fs::path& record() const { return record_; }

 private:
  pid_t pid_ = -1;
  fs::path record_;
  std::string url_;
};

// Starts the program with one argument, a crash folder or a command, with its output on
// /dev/null, in an environment changed by `env`; gives its id.
pid_t StartRun(const std::string& program, const std::string& argument,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::fflush(stdout);  // else the child would write what is buffered once more
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(program.c_str(), program.c_str(), argument.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The requests the webhook stand-in recorded, one JSON line each.
std::vector<std::string> Requests(const fs::path& record) {
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Accepted(const std::string& request) {
  return request.find("\"answer\": 200") != std::string::npos;
}

// How many times the webhook answered 200 to a message that names `crash`.
int Delivered(const fs::path& record, const std::string& crash) {
  int count = 0;
  for (const std::string& line : Requests(record)) {
    if (Accepted(line) && line.find("/" + crash) != std::string::npos) ++count;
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

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void MakeCrash(const fs::path& crash, int i) {
  fs::create_directories(crash);
  std::ofstream(crash / "Game.log") << "log " << i << "\n";
}

// Grouping off: 50 runs on one machine, then its outbox passes.
void UngroupedStorm(const std::string& program, const fs::path& work, const std::string& script) {
  const Hook hook(script, work / "hook.jsonl", "rate:1:3");
  setenv("CRASHREPORT_DEFAULT_WEBHOOK_URL", hook.url().c_str(), 1);
  setenv("CRASHREPORT_OUTBOX_DIR", (work / "outbox").c_str(), 1);
  setenv("STANDIN_REPORT", "none", 1);

  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> storm;
  for (int i = 0; i < kRuns; ++i) {
    const fs::path crash = work / ("Crashes/Crash-Windows-S" + std::to_string(100 + i));
    MakeCrash(crash, i);
    storm.push_back(StartRun(program, crash.string()));
  }
  for (pid_t pid : storm) waitpid(pid, nullptr, 0);
  const double storm_seconds = Since(start);
  int passes = 0;
  const auto limit = start + std::chrono::minutes(15);
  while (!OutboxEmpty(work / "outbox") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    waitpid(StartRun(program, "--send-outbox"), nullptr, 0);
    ++passes;
  }
  const double seconds = Since(start);
  int once = 0;
  int twice = 0;
  for (int i = 0; i < kRuns; ++i) {
    const int n = Delivered(hook.record(), "Crash-Windows-S" + std::to_string(100 + i));
    if (n == 1) ++once;
    if (n > 1) ++twice;
  }
  std::printf(
      "grouping off: crash storm of 50 runs on one machine, webhook taking 1 message a "
      "second with bursts of 3:\n");
  std::printf("  the 50 runs together: %.1f s\n", storm_seconds);
  std::printf("  outbox passes, one every 10 s, until it was empty: %d\n", passes);
  std::printf("  outbox empty after %.1f s (floor about 47 s: 50 messages, a burst of 3)\n",
              seconds);
  std::printf("  delivered once: %d of 50; more than once: %d; outbox empty: %s\n", once, twice,
              OutboxEmpty(work / "outbox") ? "yes" : "NO");
}

// A call stack of the stand-in's report, by its top function.
struct Stack {
  std::string function;
  fs::path report;
  int crashes = 0;
  int accepted = 0;  // posts the webhook took that name it
  int full = 0;      // of those, full messages
  int counted = 0;   // the crashes its roll-ups counted
};

// What the webhook took so far, for each call stack; gives the 429 answers.
int Tally(const fs::path& record, std::vector<Stack>& stacks) {
  static const std::regex count(R"((\d+) more crash(es)? with this call stack)");
  int refused = 0;
  for (Stack& stack : stacks) stack.accepted = stack.full = stack.counted = 0;
  for (const std::string& line : Requests(record)) {
    if (line.find("\"answer\": 429") != std::string::npos) ++refused;
    if (!Accepted(line)) continue;
    for (Stack& stack : stacks) {
      if (line.find(stack.function) == std::string::npos) continue;
      ++stack.accepted;
      if (line.find(kFullNote) != std::string::npos) ++stack.full;
      std::smatch match;
      if (std::regex_search(line, match, count)) stack.counted += std::stoi(match[1].str());
    }
  }
  return refused;
}

// Grouping on: 50 machines, three call stacks, then each machine's outbox passes.
void GroupedStorm(const std::string& program, const fs::path& work, const std::string& script) {
  const Hook hook(script, work / "grouped-hook.jsonl", "rate:1:1");
  std::vector<Stack> stacks;
  for (const char* function : {"Turret::Fire", "Pathing::Step", "Inventory::Drop"}) {
    Stack stack;
    stack.function = function;
    stack.report = work / ("reports/" + std::to_string(stacks.size()) + ".txt");
    fs::create_directories(stack.report.parent_path());
    std::ofstream(stack.report) << "<CALLSTACK START>\nGame!" << function
                                << "() [C:\\Src\\Game\\Storm.cpp:42]\n"
                                   "Game!World::Tick() [C:\\Src\\Game\\World.cpp:7]\n"
                                   "<CALLSTACK END>\n";
    stacks.push_back(stack);
  }
  using Env = std::vector<std::pair<std::string, std::string>>;
  std::vector<Env> machines;
  for (int i = 0; i < kRuns; ++i) {
    Stack& stack = stacks[static_cast<std::size_t>(i) % stacks.size()];
    ++stack.crashes;
    machines.push_back({{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook.url()},
                        {"CRASHREPORT_GROUP_WINDOW_MINUTES", "1"},
                        {"CRASHREPORT_OUTBOX_DIR", (work / "farm" / std::to_string(i)).string()},
                        {"USERNAME", "tester" + std::to_string(i)},
                        {"COMPUTERNAME", "FARM-" + std::to_string(i)},
                        {"STANDIN_REPORT", stack.report.string()}});
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> storm;
  for (int i = 0; i < kRuns; ++i) {
    const fs::path crash = work / ("Crashes/Crash-Grouped-" + std::to_string(i));
    MakeCrash(crash, i);
    fs::copy_file(work / "Crashes/dump.dmp", crash / "Minidump.dmp");
    storm.push_back(StartRun(program, crash.string(), machines[static_cast<std::size_t>(i)]));
  }
  for (pid_t pid : storm) waitpid(pid, nullptr, 0);
  const double storm_seconds = Since(start);

  const auto all_empty = [&] {
    for (int i = 0; i < kRuns; ++i) {
      if (!OutboxEmpty(work / "farm" / std::to_string(i))) return false;
    }
    return true;
  };
  const auto all_posted = [&] {
    Tally(hook.record(), stacks);
    for (const Stack& stack : stacks) {
      if (stack.full + stack.counted < stack.crashes) return false;
    }
    return true;
  };
  int rounds = 0;
  double posted_seconds = all_posted() ? Since(start) : -1;
  const auto limit = start + std::chrono::minutes(15);
  while (!all_empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    for (int i = 0; i < kRuns; ++i) {
      if (OutboxEmpty(work / "farm" / std::to_string(i))) continue;
      waitpid(StartRun(program, "--send-outbox", machines[static_cast<std::size_t>(i)]), nullptr,
              0);
    }
    ++rounds;
    if (posted_seconds < 0 && all_posted()) posted_seconds = Since(start);
  }
  const double seconds = Since(start);
  const int refused = Tally(hook.record(), stacks);
  std::printf(
      "grouping on (window 1 min): crash storm of 50 runs on 50 machines, 3 call stacks, "
      "webhook taking 1 message a second:\n");
  std::printf("  the 50 runs together: %.1f s\n", storm_seconds);
  for (const Stack& stack : stacks) {
    std::printf("  %-16s %2d crashes: %d posts (%d full), %d counted in roll-ups\n",
                stack.function.c_str(), stack.crashes, stack.accepted, stack.full, stack.counted);
  }
  std::printf("  429 answers: %d\n", refused);
  if (posted_seconds >= 0) {
    std::printf(
        "  every crash posted or counted in a posted roll-up after %.1f s "
        "(floor about 90 s: the window, then its roll-up's wait)\n",
        posted_seconds);
  } else {
    std::printf("  NOT every crash was posted or counted\n");
  }
  std::printf(
      "  rounds of passes, one every 10 s over every machine with entries: %d; "
      "outboxes empty after %.1f s: %s\n",
      rounds, seconds, all_empty() ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: storm_bench <crashreport> <stand-in tool> <webhook_server.py>\n");
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const std::string script = fs::absolute(argv[3]).string();
  const fs::path work = bench::MakeRunFolder("storm_bench", argv[2]);
  fs::create_directories(work / "repo");  // the run makes only the user folder in it
  setenv("CRASHREPORT_REPOSITORY_ROOT", (work / "repo").c_str(), 1);
  setenv("USERNAME", "bench", 1);
  setenv("COMPUTERNAME", "BENCH", 1);
  unsetenv("CRASHREPORT_GROUP_WINDOW_MINUTES");
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  fs::create_directories(work / "Crashes");
  std::ofstream(work / "Crashes/dump.dmp") << "MDMP";
  if (chdir((work / "Game/Binaries/Win64").c_str()) != 0) return 1;

  UngroupedStorm(program, work, script);
  GroupedStorm(program, work, script);

  fs::current_path(fs::temp_directory_path());
  fs::remove_all(work);
  return 0;
}
