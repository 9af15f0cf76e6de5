#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace harness {
namespace fs = std::filesystem;

namespace {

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
  int out_pipe[2];
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (capture_err && ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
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
  while (::wait4(pid, &status, 0, usage) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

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
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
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
  if (result.exit_code >= 0) result.peak_rss_kib = usage.ru_maxrss;
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                                     const std::string& cwd) {
  Spawned child = Spawn(argv, cwd, env, /*capture_err=*/false);
  pid_ = child.pid;
  out_fd_ = child.out;
}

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
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char c = 0;
    ssize_t got = ::read(out_fd_, &c, 1);
    if (got <= 0) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
}

std::vector<std::string> ProgramCommand() {
  const char* command = std::getenv("CRASHREPORT_E2E_PROGRAM");
  if (command == nullptr || *command == '\0') return {CRASHREPORT_PROGRAM};
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool ProgramIsWindows() {
  auto command = ProgramCommand();
  return !command.empty() && fs::path(command[0]).filename().string().rfind("wine", 0) == 0;
}

std::string ProgramPath(const std::string& host_path) {
  if (!ProgramIsWindows()) return host_path;
  std::string windows = "Z:" + host_path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return windows;
}

std::string ExpectedHostName() {
  if (!ProgramIsWindows()) return "WS-01";
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string upper = name;
  upper = upper.substr(0, upper.find('.'));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.substr(0, 15);  // a NetBIOS name is at most 15 characters
}

std::string StandInToolPath() {
  const char* tool = std::getenv("CRASHREPORT_E2E_STANDIN");
  return tool != nullptr && *tool != '\0' ? tool : STANDIN_TOOL;
}

Workspace::Workspace() {
  cwd = root / "a/b/c";
  tool = root / "Engine/Binaries/Win64/MinidumpDiagnostics.exe";
  crash_dir = root / "Crashes/C1";
  repository = root / "repo";
  tool_log = root / "tool.log";
  outbox = root / "outbox";
  MakeDirs(cwd);
  MakeDirs(crash_dir);
  MakeDirs(fs::path(tool).parent_path().string());
  fs::copy_file(StandInToolPath(), tool);
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

namespace {

// The environment changes RunProgram makes, then `env`'s, which win.
EnvChanges ProgramEnvironment(const Workspace& ws, const EnvChanges& env) {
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
      {"HTTPS_PROXY", std::nullopt},
      {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"http_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},
      {"no_proxy", std::nullopt},
      {"WINEDEBUG", "-all"},
  };
  all.insert(all.end(), env.begin(), env.end());
  if (ProgramIsWindows()) {
    // Wine sets USERNAME from USER, whatever USERNAME the process was given.
    std::optional<std::string> user;
    for (const auto& [name, value] : all) {
      if (name == "USERNAME") user = value;
    }
    if (user) all.emplace_back("USER", *user);
  }
  return all;
}

std::vector<std::string> ProgramArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = ProgramCommand();
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

ProcessResult RunProgram(const Workspace& ws, const std::vector<std::string>& args,
                         const EnvChanges& env, std::chrono::seconds timeout) {
  return RunProcess(ProgramArgv(args), ws.cwd, ProgramEnvironment(ws, env), timeout);
}

std::unique_ptr<BackgroundProcess> StartProgram(const Workspace& ws,
                                                const std::vector<std::string>& args,
                                                const EnvChanges& env) {
  return std::make_unique<BackgroundProcess>(ProgramArgv(args), ProgramEnvironment(ws, env),
                                             ws.cwd);
}

ProcessResult RunProgramAt(const std::string& program, const Workspace& ws,
                           const std::vector<std::string>& args, const EnvChanges& env,
                           std::chrono::seconds timeout) {
  constexpr const char* kVariable = "CRASHREPORT_E2E_PROGRAM";
  std::vector<std::string> command = ProgramCommand();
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

std::vector<ToolCall> ReadToolCalls(const Workspace& ws) {
  return testutil::ParseToolCalls(ReadFile(ws.tool_log));
}

std::string Python() { return "python3"; }
std::string SupportDir() { return TEST_SUPPORT_DIR; }

}  // namespace harness
