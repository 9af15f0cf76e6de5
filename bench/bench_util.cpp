/*
 * Starts commands as child processes with output discarded, measuring wall time, peak memory and
 * exit status; BestOf repeats this and keeps the fastest run. MakeTempDir creates a uniquely named
 * folder, which MakeRunFolder lays out for the program with the tool copied in.
 */
#include "bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace bench {

Measure RunMeasured(const std::vector<std::string>& argv) {
  // posix_spawnp needs non-const, nullptr-terminated char pointers, so the strings are copied
  // first.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The clock starts before spawning, so process start-up counts.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_kib = usage.ru_maxrss;
  // A child ended by a signal reports -1.
  m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

Measure BestOf(int runs, const std::vector<std::string>& argv) {
  Measure best;
  for (int i = 0; i < runs; ++i) {
    Measure m = RunMeasured(argv);
    // The first run always counts; with runs <= 0 the default Measure returns.
    if (i == 0 || m.seconds < best.seconds) best = m;
  }
  return best;
}

std::string MakeTempDir(const std::string& prefix) {
  // mkdtemp rewrites the XXXXXX in place, so path names the created folder.
  std::string path = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
  if (mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return path;
}

std::string MakeRunFolder(const std::string& prefix, const std::string& tool) {
  const std::filesystem::path work = MakeTempDir(prefix);
  std::filesystem::create_directories(work / "Game/Binaries/Win64");
  std::filesystem::create_directories(work / "Engine/Binaries/Win64");
  std::filesystem::copy_file(tool, work / "Engine/Binaries/Win64/MinidumpDiagnostics.exe");
  return work.string();
}

}  // namespace bench
