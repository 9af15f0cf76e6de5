/*
 * Starts processes for the end-to-end tests and reads what they leave behind. RunProcess uses
 * pipes and a deadline, BackgroundProcess keeps a child running, RunInTerminal uses a
 * pseudo-terminal, and RunWithClosedOutput gives the child pipes that nobody reads. Every start
 * builds its environment from the test's own environment plus EnvChanges. LaunchProgram adds the
 * program's fixed environment and, under Wine, the wine_tls.sh wrapper. WineTlsSetup prepares that
 * set-up once, and a live WinePrefixCopy redirects runs through the copied_wine_dir pointer.
 * Workspace lays out the folders the program uses; the functions at the end read and edit the
 * outbox and the tool log.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace harness {
namespace fs = std::filesystem;

namespace {

// Starts from this process's environ and applies the changes in order, so a later change for a
// name wins over an earlier one. A nullopt value removes the name, and inherited entries without
// '=' are dropped. The map returns the result sorted by name.
std::vector<std::string> BuildEnvironment(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : env) result.push_back(name + "=" + value);
  return result;
}

// The pointers point into `texts`, which must outlive them and must not be resized in the
// meantime. The trailing nullptr ends the array, as exec and posix_spawn expect.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts argv with its standard input on /dev/null and its output (and error, when asked) on
// pipes.
Spawned Spawn(const std::vector<std::string>& argv, const std::string& cwd, const EnvChanges& env,
              bool capture_err) {
  // O_CLOEXEC keeps these pipe ends out of every other child. The dup2 actions give the child
  // copies on descriptors 1 and 2, and those copies do not carry the flag.
  int out_pipe[2];
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (capture_err && ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Without capture, the child writes its standard error to this process's standard error.
  if (capture_err) posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> args = argv;
  std::vector<std::string> envs = BuildEnvironment(env);
  auto arg_ptrs = Pointers(args);
  auto env_ptrs = Pointers(envs);
  Spawned spawned;
  int rc = ::posix_spawnp(&spawned.pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(),
                          env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (capture_err) ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    if (capture_err) ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  spawned.out = out_pipe[0];
  spawned.err = capture_err ? err_pipe[0] : -1;
  return spawned;
}

// Reaps `pid` and returns its exit status; `usage`, when given, receives its resource usage.
int WaitStatus(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  // A wait interrupted by a signal is retried; any other failure gives -1.
  while (::wait4(pid, &status, 0, usage) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by a signal reports 128 plus the signal, as a shell does: SIGKILL (9) gives
  // 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// lstat does not follow links, so a dangling link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const EnvChanges& env, std::chrono::seconds timeout) {
  Spawned child = Spawn(argv, cwd, env, /*capture_err=*/true);
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string* sinks[2] = {&result.out, &result.err};
  // Both pipes are polled in one loop, so the child never blocks on a full pipe while the other
  // pipe is being read. The loop ends when both pipes reach end of file, not when the child exits,
  // so a process that inherited them keeps the loop going until the deadline.
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On timeout the child is killed and the loop left. WaitStatus below still reaps it, giving
    // exit code 137.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(child.pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& pfd : fds) {
    if (pfd.fd >= 0) ::close(pfd.fd);
  }
  rusage usage{};
  result.exit_code = WaitStatus(child.pid, &usage);
  // The peak resident set size is kept only when the child was reaped; on Linux ru_maxrss is in
  // KiB.
  if (result.exit_code >= 0) result.peak_rss_kib = usage.ru_maxrss;
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                                     const std::string& cwd) {
  // Standard error is not captured, so it goes to the test's own standard error.
  Spawned child = Spawn(argv, cwd, env, /*capture_err=*/false);
  pid_ = child.pid;
  out_fd_ = child.out;
}

// The child gets SIGTERM and up to 100 checks 20 ms apart, two seconds in all, to exit before
// SIGKILL; it is reaped either way.
BackgroundProcess::~BackgroundProcess() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  WaitStatus(pid_);
}

int BackgroundProcess::Kill() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGKILL);
  const int status = WaitStatus(pid_);
  // Clearing pid_ leaves the destructor only the pipe to close.
  pid_ = -1;
  return status;
}

std::string BackgroundProcess::FirstLine(std::chrono::seconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd pfd{out_fd_, POLLIN, 0};
    // Bytes are read one at a time, so nothing past the newline is taken from the pipe. An empty
    // first line, a timeout and end of file all return "".
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that timed out loops back to the deadline check.
    if (n <= 0) continue;
    char c = 0;
    ssize_t got = ::read(out_fd_, &c, 1);
    if (got <= 0) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
}

std::vector<std::string> ProgramCommand() {
  const char* command = std::getenv("CRTEST_E2E_PROGRAM");
  // CRTEST_E2E_PROGRAM is split on whitespace, so "wine /x/crashreport.exe" gives two words; when
  // it is unset or empty, the built-in program path is used. A word cannot contain a space.
  if (command == nullptr || *command == '\0') return {CRASHREPORT_PROGRAM};
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool ProgramIsWindows() {
  auto command = ProgramCommand();
  // rfind at position 0 tests for a prefix, so "wine" and "wine64" both count.
  return !command.empty() && fs::path(command[0]).filename().string().rfind("wine", 0) == 0;
}

std::string ProgramPath(const std::string& host_path) {
  if (!ProgramIsWindows()) return host_path;
  // For example, "/tmp/w/a" becomes "Z:\tmp\w\a".
  std::string windows = "Z:" + host_path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return windows;
}

std::string ExpectedHostName() {
  // The native program is given COMPUTERNAME "WS-01" by LaunchProgram. Under Wine the host's own
  // name is expected: "ci-host.local" becomes "CI-HOST".
  if (!ProgramIsWindows()) return "WS-01";
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string upper = name;
  upper = upper.substr(0, upper.find('.'));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.substr(0, 15);  // a NetBIOS name is at most 15 characters
}

std::string StandInToolPath() {
  const char* tool = std::getenv("CRTEST_E2E_STANDIN");
  return tool != nullptr && *tool != '\0' ? tool : STANDIN_TOOL;
}

namespace {

constexpr const char* kWineTlsVariable = "CRTEST_E2E_WINE_TLS";

std::string WineTlsScript() { return SupportDir() + "/wine_tls.sh"; }

// The folder this test program prepared for itself, when no one named one.
TempDir& OwnWineTlsDir() {
  // Function-local static, so every call returns the same folder.
  static TempDir dir("crashreport_wine_tls");
  return dir;
}

// A folder named in the environment is only inspected: its "ready" or "unavailable" marker decides
// the result, and nothing is prepared there. Otherwise wine_tls.sh prepares this program's own
// folder, with up to 300 seconds allowed. A native program gets an empty set-up with no error.
WineTls PrepareWineTls() {
  WineTls setup;
  if (!ProgramIsWindows()) return setup;
  const char* named = std::getenv(kWineTlsVariable);
  if (named != nullptr && *named != '\0') {
    const std::string dir = named;
    if (Exists(dir + "/ready")) {
      setup.dir = dir;
    } else if (Exists(dir + "/unavailable")) {
      std::string why = ReadFile(dir + "/unavailable");
      while (!why.empty() && why.back() == '\n') why.pop_back();
      setup.error = "no HTTPS with a trusted test authority under Wine: " + why;
    } else {
      setup.error = std::string(kWineTlsVariable) + " names " + dir +
                    ", which `wine_tls.sh prepare` has not prepared";
    }
    return setup;
  }
  const std::string& dir = OwnWineTlsDir().path();
  const auto made =
      RunProcess({"sh", WineTlsScript(), "prepare", dir}, "", {}, std::chrono::seconds(300));
  if (made.exit_code == 0) {
    setup.dir = dir;
    return setup;
  }
  // The script's last line of standard error says why.
  std::string err = made.err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  // When err has no newline, rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept:
  // "x\nreason" gives "reason", "reason" stays "reason".
  err = err.substr(err.rfind('\n') + 1);
  setup.error =
      "no HTTPS with a trusted test authority under Wine: " +
      (err.empty() ? "wine_tls.sh prepare ended with status " + std::to_string(made.exit_code)
                   : err);
  return setup;
}

// Makes the set-up before the first test, so that no test's timing bears its cost, and lets the
// Wine server of a prefix made here end before the prefix is removed.
class WineTlsEnvironment : public ::testing::Environment {
 public:
  // Calling WineTlsSetup here makes the preparation happen before the first test runs.
  void SetUp() override { WineTlsSetup(); }
  void TearDown() override {
    const WineTls& setup = WineTlsSetup();
    // Only a prefix this program prepared itself is waited on; a folder named in the environment
    // is left alone.
    if (setup.dir.empty() || setup.dir != OwnWineTlsDir().path()) return;
    // wineserver -w waits until that prefix's Wine server has ended.
    RunProcess({"wineserver", "-w"}, "", {{"WINEPREFIX", setup.dir + "/prefix"}},
               std::chrono::seconds(60));
  }
};

// Registered during static initialisation; googletest takes ownership of the environment object.
[[maybe_unused]] ::testing::Environment* const kWineTlsEnvironment =
    ::testing::AddGlobalTestEnvironment(new WineTlsEnvironment);

}  // namespace

const WineTls& WineTlsSetup() {
  // The static is initialised once, on first use; later calls return the same result, including an
  // error.
  static const WineTls setup = PrepareWineTls();
  return setup;
}

namespace {

// The set-up folder the Windows program runs in: a live WinePrefixCopy's, else the prepared one.
const std::string* copied_wine_dir = nullptr;

const std::string& ActiveWineDir() {
  // The copy's folder is used while a WinePrefixCopy lives; otherwise the prepared folder, which
  // may be empty.
  return copied_wine_dir != nullptr ? *copied_wine_dir : WineTlsSetup().dir;
}

}  // namespace

std::string WinePrefix() {
  // The order is the active set-up's prefix, then WINEPREFIX, then $HOME/.wine.
  if (const std::string& dir = ActiveWineDir(); !dir.empty()) return dir + "/prefix";
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix != nullptr && *prefix != '\0') return prefix;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.wine";
}

// A native program needs no Wine set-up, so it never reports a reason.
std::string WhyNoTrustedTls() { return ProgramIsWindows() ? WineTlsSetup().error : ""; }

// Only one copy may live at a time, because one global pointer redirects runs to it. The pointer
// is set only after the copy succeeds, so a failed copy leaves runs on the prepared prefix.
WinePrefixCopy::WinePrefixCopy() : dir_("crashreport_wine_copy") {
  const std::string& from = WineTlsSetup().dir;
  if (from.empty()) throw std::runtime_error("no prepared Wine prefix to copy");
  if (copied_wine_dir != nullptr) throw std::runtime_error("one Wine prefix copy at a time");
  // drive_c as hard links (the copy is only read there), the rest, registry included, copied.
  const std::string script =
      "set -e; cp \"$0/bundle.crt\" \"$1/\"; mkdir \"$1/prefix\"; "
      "for f in \"$0\"/prefix/* \"$0\"/prefix/.[!.]*; do [ -e \"$f\" ] || continue; "
      "if [ \"${f##*/}\" = drive_c ]; then cp -al \"$f\" \"$1/prefix/\" 2>/dev/null || "
      "cp -a \"$f\" \"$1/prefix/\"; else cp -a \"$f\" \"$1/prefix/\"; fi; done";
  // In sh -c, the source folder becomes $0 and the copy's folder $1. The ".[!.]*" pattern picks up
  // hidden entries other than . and .., and [ -e ] skips a pattern that matched nothing. When
  // drive_c cannot be hard-linked, it is copied in full.
  const auto copied =
      RunProcess({"sh", "-c", script, from, dir_.path()}, "", {}, std::chrono::seconds(300));
  if (copied.exit_code != 0) {
    throw std::runtime_error("cannot copy the Wine prefix: " + copied.err);
  }
  // The pointer refers to dir_ inside this object, so it must be cleared before the object goes
  // away.
  copied_wine_dir = &dir_.path();
}

WinePrefixCopy::~WinePrefixCopy() {
  // Cleared first, so later runs go back to the prepared prefix.
  copied_wine_dir = nullptr;
  // The copy's own Wine server, which no other test uses, ends before the copy is removed.
  try {
    const EnvChanges env = {{"WINEPREFIX", dir_.path() + "/prefix"}};
    // -k stops the copy's server and -w waits for it to end, so no Wine process still holds the
    // folder.
    RunProcess({"wineserver", "-k"}, "", env, std::chrono::seconds(60));
    RunProcess({"wineserver", "-w"}, "", env, std::chrono::seconds(60));
  } catch (const std::exception&) {
    // Nothing more can be done: the folder is removed all the same.
  }
}

ProcessResult WinePrefixCopy::Wine(const std::vector<std::string>& args) {
  // The program runs through wine_tls.sh with this copy's folder, with up to 120 seconds allowed.
  std::vector<std::string> argv = {"sh", WineTlsScript(), "run", dir_.path(), "wine"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, "", {{"WINEDEBUG", "-all"}}, std::chrono::seconds(120));
}

Workspace::Workspace() {
  // The program's working folder is three levels deep inside the workspace.
  cwd = root / "a/b/c";
  tool = root / "Engine/Binaries/Win64/MinidumpDiagnostics.exe";
  crash_dir = root / "Crashes/C1";
  repository = root / "repo";
  tool_log = root / "tool.log";
  outbox = root / "outbox";
  log_file = root / "crashreport.log";
  state = root / "state";
  MakeDirs(cwd);
  MakeDirs(crash_dir);
  // The repository root must exist: a run makes only the user folder below it.
  MakeDirs(repository);
  MakeDirs(fs::path(tool).parent_path().string());
  // The tool from StandInToolPath is copied to a path shaped like the engine's, then made 0750 so
  // it can be executed.
  fs::copy_file(StandInToolPath(), tool);
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

namespace {

// What runs the program in `ws.cwd` with `args`, and its environment, as RunProgram describes.
struct ProgramLaunch {
  std::vector<std::string> argv;
  EnvChanges env;
};

ProgramLaunch LaunchProgram(const Workspace& ws, const std::vector<std::string>& args,
                            const EnvChanges& env) {
  std::vector<std::string> argv = ProgramCommand();
  argv.insert(argv.end(), args.begin(), args.end());
  // Defaults come first and the test's `env` is appended after them. BuildEnvironment applies
  // changes in order, so a test can override or remove any default. The nullopt entries remove
  // inherited proxy, webhook, timeout and log settings from the run.
  EnvChanges all = {
      {"CRASHREPORT_REPOSITORY_ROOT", ProgramPath(ws.repository)},
      {"USERNAME", "jdoe"},
      {"COMPUTERNAME", "WS-01"},
      {"STANDIN_LOG", ProgramPath(ws.tool_log)},
      {"CRASHREPORT_DEFAULT_WEBHOOK_URL", std::nullopt},
      {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", std::nullopt},
      {"CRASHREPORT_HTTP_TIMEOUT_SECONDS", std::nullopt},
      {"CRASHREPORT_OUTBOX_DIR", ProgramPath(ws.outbox)},
      {"CRASHREPORT_OUTBOX_SEND_SECONDS", std::nullopt},
      {"CRASHREPORT_LOG_FILE", std::nullopt},
      {"XDG_STATE_HOME", ws.state},  // read by the native program only
      {"HTTPS_PROXY", std::nullopt},
      {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"http_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},
      {"all_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},
      {"no_proxy", std::nullopt},
      {"WINEDEBUG", "-all"},
  };
  all.insert(all.end(), env.begin(), env.end());
  if (ProgramIsWindows()) {
    // Wine sets USERNAME from USER, whatever USERNAME the process was given.
    std::optional<std::string> user;
    for (const auto& [name, value] : all) {
      // The last USERNAME in the list is the one BuildEnvironment keeps, so USER is given that
      // same value.
      if (name == "USERNAME") user = value;
    }
    if (user) all.emplace_back("USER", *user);
    const std::string& wine_dir = ActiveWineDir();
    // The Wine program then runs as "sh wine_tls.sh run <dir> wine ...". Without a prepared
    // folder, the command is left unwrapped.
    if (!wine_dir.empty()) argv.insert(argv.begin(), {"sh", WineTlsScript(), "run", wine_dir});
  }
  return {argv, all};
}

// Runs `argv` in `cwd` on a new pseudo-terminal, its controlling terminal and all of its standard
// input, output and error, and collects what the terminal shows until the process has ended and the
// terminal is quiet. Killed after `timeout`.
ProcessResult RunInTerminal(const std::vector<std::string>& argv, const std::string& cwd,
                            const EnvChanges& env, std::chrono::seconds timeout) {
  winsize size{};
  size.ws_row = 50;
  // The terminal is 50 rows by 500 columns.
  size.ws_col = 500;
  // Everything the child needs is made before the fork: after it, the child only calls what is
  // safe there.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = BuildEnvironment(env);
  auto arg_ptrs = Pointers(args);
  auto env_ptrs = Pointers(envs);
  // forkpty makes the terminal the child's controlling terminal, as a login shell has it; Wine
  // gives a program a console only then.
  int master = -1;
  // In the parent, forkpty returns the child's pid and stores the terminal's master side in
  // `master`.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error(std::string("forkpty failed: ") + std::strerror(errno));
  if (pid == 0) {
    // Exit 126 means the folder change failed and 127 that exec failed, as a shell reports them.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<int> status;
  // After the end, what is still on its way is read until the terminal is quiet for a moment:
  // a process the program left behind may hold the terminal open for longer.
  int quiet_polls = 0;
  // The loop runs until the child is reaped and three polls of 100 ms each have passed with no
  // output.
  while (!status || quiet_polls < 3) {
    // After a kill the loop continues, so the child is still reaped and its last output read.
    if (!status && std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
    }
    pollfd pfd{master, POLLIN, 0};
    const int n = ::poll(&pfd, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    char buffer[65536];
    const ssize_t got = n > 0 ? ::read(master, buffer, sizeof buffer) : 0;
    if (got > 0) {
      result.out.append(buffer, static_cast<std::size_t>(got));
      quiet_polls = 0;
    } else {
      ++quiet_polls;
      // On Linux, reading the master once no process holds the terminal fails with EIO. After the
      // child has ended, that ends the collection at once.
      if (n > 0 && status) break;  // EIO: no one holds the terminal any more
    }
    int raw = 0;
    if (!status && ::waitpid(pid, &raw, WNOHANG) == pid) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
      quiet_polls = 0;
    }
    if (n > 0 && got <= 0 && !status) ::usleep(20000);  // EIO before the end: do not spin
  }
  ::close(master);
  // Both ways out of the loop require status to be set, so dereferencing it is sound.
  result.exit_code = *status;
  return result;
}

// Runs `argv` with standard output and error on pipes nobody reads: their reading ends are
// closed before the start. Killed after `timeout`.
ProcessResult RunWithClosedOutput(const std::vector<std::string>& argv, const std::string& cwd,
                                  const EnvChanges& env, std::chrono::seconds timeout) {
  // Both reading ends are closed before the start, so any write the child makes to standard output
  // or error fails with EPIPE or raises SIGPIPE.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // SIGPIPE is reset to its default action in the child, so an ignored SIGPIPE inherited from the
  // test runner does not carry over. Unless the program handles it, a write then ends the child
  // with 128 + 13 = 141.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> envs = BuildEnvironment(env);
  auto arg_ptrs = Pointers(args);
  auto env_ptrs = Pointers(envs);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, arg_ptrs.data(),
                                env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // There is no output to wait on, so the child is checked every 20 ms until it ends or the
  // deadline passes.
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      result.exit_code = WIFEXITED(raw)     ? WEXITSTATUS(raw)
                         : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw)
                                            : -1;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      WaitStatus(pid);
      return result;
    }
    ::usleep(20000);
  }
}

}  // namespace

ProcessResult RunProgramWithClosedOutput(const Workspace& ws, const std::vector<std::string>& args,
                                         const EnvChanges& env, std::chrono::seconds timeout) {
  const ProgramLaunch launch = LaunchProgram(ws, args, env);
  // Like RunProgram, but standard output and error go to pipes nobody reads.
  return RunWithClosedOutput(launch.argv, ws.cwd, launch.env, timeout);
}

ProcessResult RunProgram(const Workspace& ws, const std::vector<std::string>& args,
                         const EnvChanges& env, std::chrono::seconds timeout) {
  const ProgramLaunch launch = LaunchProgram(ws, args, env);
  // The program runs in ws.cwd with LaunchProgram's environment and captured output.
  return RunProcess(launch.argv, ws.cwd, launch.env, timeout);
}

ProcessResult RunProgramInTerminal(const Workspace& ws, const std::vector<std::string>& args,
                                   const EnvChanges& env, std::chrono::seconds timeout) {
  const ProgramLaunch launch = LaunchProgram(ws, args, env);
  return RunInTerminal(launch.argv, ws.cwd, launch.env, timeout);
}

std::unique_ptr<BackgroundProcess> StartProgram(const Workspace& ws,
                                                const std::vector<std::string>& args,
                                                const EnvChanges& env) {
  const ProgramLaunch launch = LaunchProgram(ws, args, env);
  // Standard error is not captured; only standard output can be read through the returned object.
  return std::make_unique<BackgroundProcess>(launch.argv, launch.env, ws.cwd);
}

ProcessResult RunProgramWrapped(const std::vector<std::string>& wrapper, const Workspace& ws,
                                const std::vector<std::string>& args, const EnvChanges& env,
                                std::chrono::seconds timeout) {
  ProgramLaunch launch = LaunchProgram(ws, args, env);
  // The wrapper goes ahead of everything, the Wine script included: a wrapper such as {"strace",
  // "-f", ...} therefore starts sh when the program runs under Wine.
  launch.argv.insert(launch.argv.begin(), wrapper.begin(), wrapper.end());
  return RunProcess(launch.argv, ws.cwd, launch.env, timeout);
}

std::unique_ptr<BackgroundProcess> StartProgramWrapped(const std::vector<std::string>& wrapper,
                                                       const Workspace& ws,
                                                       const std::vector<std::string>& args,
                                                       const EnvChanges& env) {
  ProgramLaunch launch = LaunchProgram(ws, args, env);
  launch.argv.insert(launch.argv.begin(), wrapper.begin(), wrapper.end());
  return std::make_unique<BackgroundProcess>(launch.argv, launch.env, ws.cwd);
}

ProcessResult RunProgramAt(const std::string& program, const Workspace& ws,
                           const std::vector<std::string>& args, const EnvChanges& env,
                           std::chrono::seconds timeout) {
  constexpr const char* kVariable = "CRTEST_E2E_PROGRAM";
  std::vector<std::string> command = ProgramCommand();
  // Only the last word is replaced, so a leading "wine" is kept and the other program runs the
  // same way.
  command.back() = program;
  std::string joined;
  for (const std::string& word : command) joined += (joined.empty() ? "" : " ") + word;
  const char* old = std::getenv(kVariable);
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv(kVariable, joined.c_str(), 1);
  ProcessResult result = RunProgram(ws, args, env, timeout);
  if (saved) {
    ::setenv(kVariable, saved->c_str(), 1);
  } else {
    ::unsetenv(kVariable);
  }
  return result;
}

std::string LinkTo(const std::string& host_path) {
  std::string path = ProgramPath(host_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  // The characters that would break the link in the channel, percent-encoded.
  const std::pair<char, const char*> encoded[] = {{'%', "%25"}, {' ', "%20"}, {'|', "%7C"},
                                                  {'<', "%3C"}, {'>', "%3E"}, {'&', "%26"}};
  // For example, "/tmp/a b" gives "file:/tmp/a%20b"; under Wine it gives "file:Z:/tmp/a%20b".
  std::string link = "file:";
  for (const char c : path) {
    const auto* found = std::find_if(std::begin(encoded), std::end(encoded),
                                     [c](const auto& pair) { return pair.first == c; });
    if (found == std::end(encoded)) {
      link += c;
    } else {
      link += found->second;
    }
  }
  return link;
}

std::vector<std::string> FilesInOutbox(const Workspace& ws) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing outbox stops the loop through the error code and gives an empty list. Only regular
  // files are listed, so a subfolder such as bad/ is left out; the names are returned sorted.
  for (auto it = fs::directory_iterator(ws.outbox, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void MakeDue(const std::string& outbox) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(outbox, ec); !ec && it != fs::end(it); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only files ending in ".entry" are edited.
    if (!it->is_regular_file() || !name.ends_with(".entry")) continue;
    const std::string file = it->path().string();
    std::string text = ReadFile(file);
    bool changed = false;
    // The last try, and from format 3 on the time seen waiting then, which comes with it.
    for (const char* field : {"\nlast-try ", "\nlast-try-waited "}) {
      const std::size_t at = text.find(field);
      if (at == std::string::npos) continue;
      // This removes the field's line and the line after it. For "a\nlast-try x\n1\nb": at = 1,
      // the field's line ends at index 12, and the next line ends at 14. erase(2, 13) removes
      // "last-try x\n1\n", leaving "a\nb".
      const std::size_t value_end = text.find('\n', text.find('\n', at + 1) + 1);
      text.erase(at + 1, value_end - at);
      changed = true;
    }
    // A file is rewritten only when a field was found.
    if (changed) WriteFile(file, text);
  }
}

std::string Stamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  // Gives the UTC time as eight date digits, 'T', six time digits and a fixed ".000Z"; fractions
  // of a second are dropped.
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%S.000Z", &utc);
  return text;
}

std::vector<ToolCall> ReadToolCalls(const Workspace& ws) {
  // The tool's log is parsed by testutil::ParseToolCalls; a missing log reads as "".
  return testutil::ParseToolCalls(ReadFile(ws.tool_log));
}

std::string Python() { return "python3"; }
// Both values are fixed when the tests are built.
std::string SupportDir() { return TEST_SUPPORT_DIR; }

}  // namespace harness
