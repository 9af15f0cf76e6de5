// Starting a program on POSIX: posix_spawn, no shell, standard streams on /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/process/process.h"
#include "platform/text.h"

// The calling process's environment, handed unchanged to posix_spawn so that the child inherits
// every variable.
extern char** environ;

namespace platform {
namespace {

// Lowers only the first character, so that strerror's "Permission denied" reads "permission
// denied"; an empty text comes back empty.
std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = ToLowerAscii(text[0]);
  return text;
}

Error ExecError(const std::string& path, const std::string& cause) {
  return Error{"exec: " + Quote(path) + ": " + cause, ErrorKind::not_started};
}

// Owns one file-actions object: initialised on construction and destroyed once on scope exit,
// which is why copying is deleted.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// The tool starts with SIGPIPE at its default, whatever this process chose for itself.
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() {
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The default-signal set above takes effect only with the POSIX_SPAWN_SETSIGDEF flag, so both
    // calls are needed.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

// A failed stat gives "file does not exist" for ENOENT, or ENOTDIR when a middle part of the path
// is a file; any other errno gives the lowercased system text. stat follows symbolic links, so a
// link to a program passes.
Result<std::string> FindStartable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ExecError(path, "file does not exist");
    return ExecError(path, LowerFirst(std::strerror(errno)));
  }
  // Any one of the owner, group or other execute bits is enough to pass this check.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return ExecError(path, "permission denied");
  return path;
}

Result<std::string> FindOnSearchPath(const std::string& name) {
  const char* search = std::getenv("PATH");
  const std::string folders = search != nullptr ? search : "";
  std::size_t start = 0;
  // The <= test visits the field after a trailing colon; "/bin::/usr/bin" tries "/bin", skips "",
  // then tries "/usr/bin", and an unset PATH yields only the not-found error.
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;  // the working folder is never searched
    std::string candidate = folder;
    candidate += '/';
    candidate += name;
    if (Result<std::string> found = FindStartable(candidate)) return found;
  }
  return ExecError(name, "executable file not found in PATH");
}

// An empty OutputFiles sends both streams to /dev/null.
Result<void> RunAndWait(const std::string& path, const std::vector<std::string>& args) {
  return RunAndWait(path, args, OutputFiles{});
}

Result<void> RunAndWait(const std::string& path, const std::vector<std::string>& args,
                        const OutputFiles& output) {
  // Check the file first, so that a missing or unusable tool gives a clear text rather than a
  // failed spawn.
  if (Result<std::string> found = FindStartable(path); !found) return found.error();

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int to_file = O_WRONLY | O_CREAT | O_TRUNC;
  for (const auto& [fd, file] :
       {std::pair{STDOUT_FILENO, &output.out}, std::pair{STDERR_FILENO, &output.err}}) {
    if (file->empty()) {
      posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&files.actions, fd, file->c_str(), to_file, 0600);
    }
  }

  // argv[0] is the path as given; the c_str pointers stay valid while `path` and `args` outlive
  // the spawn, and the array ends in nullptr.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnAttributes spawn;
  pid_t pid = 0;
  int rc =
      ::posix_spawn(&pid, path.c_str(), &files.actions, &spawn.attributes, argv.data(), environ);
  // posix_spawn returns its error number rather than setting errno, so rc feeds strerror.
  if (rc != 0) {
    return Error{"fork/exec " + path + ": " + LowerFirst(std::strerror(rc)),
                 ErrorKind::not_started};
  }

  int status = 0;
  // A wait interrupted by a signal is retried; any other failure gives a "wait:" error of the
  // default kind.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{"wait: " + LowerFirst(std::strerror(errno))};
  }
  if (WIFEXITED(status)) {
    // A child calling exit(3) gives "exit status 3"; only 0 counts as success.
    unsigned code = static_cast<unsigned>(WEXITSTATUS(status));
    if (code == 0) return {};
    return Error{"exit status " + std::to_string(code)};
  }
  if (WIFSIGNALED(status)) {
    // strsignal's "Killed" becomes "signal: killed"; the signal number is used when there is no
    // name.
    const char* name = ::strsignal(WTERMSIG(status));
    return Error{"signal: " + LowerFirst(name ? name : std::to_string(WTERMSIG(status)))};
  }
  return Error{"wait: unexpected status " + std::to_string(status)};
}

}  // namespace platform
