// The schedulers' stand-ins: POSIX shell scripts written into a temporary folder.
#include "standin_scheduler.h"

#include <filesystem>
#include <sstream>

namespace harness {
namespace {

// Logs each call and refuses anything without --user. A unit's enabled state is a marker file
// named after the fourth argument, so is-enabled answers by whether that file exists.
constexpr char kSystemctl[] = R"(#!/bin/sh
PATH=/usr/bin:/bin
d="$SCHEDULER_STANDIN_DIR"
printf '%s\n' "systemctl $*" >> "$d/calls"
[ "$1" = "--user" ] || exit 1
case "$2" in
  show-environment|daemon-reload) exit 0 ;;
  is-enabled) [ -f "$d/enabled-$4" ]; exit $? ;;
  enable) touch "$d/enabled-$4"; exit 0 ;;
  disable) rm -f "$d/enabled-$4"; exit 0 ;;
esac
exit 1
)";

// With -l, answers with the stored crontab, or with an error and status 1 when none was installed;
// any other call copies the file named by its first argument in as the crontab.
constexpr char kCrontab[] = R"(#!/bin/sh
PATH=/usr/bin:/bin
d="$SCHEDULER_STANDIN_DIR"
printf '%s\n' "crontab $*" >> "$d/calls"
if [ "$1" = "-l" ]; then
  [ -f "$d/crontab" ] || { echo "no crontab for jdoe" >&2; exit 1; }
  exec cat "$d/crontab"
fi
exec cp "$1" "$d/crontab"
)";

void WriteScript(const std::string& path, const char* text) {
  WriteFile(path, text);
  // owner_all gives the owner the execute permission the script needs.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace

StandInScheduler::StandInScheduler(Kind kind) {
  MakeDirs(dir_ / "bin");
  if (kind == Kind::systemd) WriteScript(dir_ / "bin/systemctl", kSystemctl);
  if (kind != Kind::none) WriteScript(dir_ / "bin/crontab", kCrontab);
}

EnvChanges StandInScheduler::Env() const {
  return {{"PATH", dir_ / "bin"},
          {"XDG_CONFIG_HOME", dir_ / "config"},
          {"SCHEDULER_STANDIN_DIR", dir_.path()}};
}

std::vector<std::string> StandInScheduler::Calls() const {
  std::vector<std::string> calls;
  // With no calls file there has been no call yet, so the list is empty.
  if (!Exists(dir_ / "calls")) return calls;
  std::istringstream in(ReadFile(dir_ / "calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

// Removing the file makes Calls start again from the next call.
void StandInScheduler::ForgetCalls() const { std::filesystem::remove(dir_ / "calls"); }

std::string StandInScheduler::Crontab() const {
  return Exists(dir_ / "crontab") ? ReadFile(dir_ / "crontab") : std::string();
}

void StandInScheduler::SetCrontab(const std::string& text) const {
  WriteFile(dir_ / "crontab", text);
}

}  // namespace harness
