// End-to-end tests of the commands that post no crash: --check (with --send-test and --json),
// --send-outbox, --outbox and --help, run as the engine would start the client, against a
// stand-in tool and webhook stand-ins on loopback.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "receiver.h"
#include "standin_scheduler.h"
#include "tmpfs_mount.h"

namespace {

namespace stdfs = std::filesystem;
using harness::ProcessResult;
using harness::ProgramPath;
using harness::RunProgram;
using harness::Workspace;
using nlohmann::json;
using receiver::ReadRecords;
using testutil::CheckLine;
using testutil::Clip;

// The webhooks' secret: the last piece of their path. Nothing the commands print may hold it.
constexpr const char* kToken = "cmd-SECRET-T0KEN";
constexpr const char* kDefaultPath = "/services/T0CMD/B0DEFAULT/cmd-SECRET-T0KEN";
constexpr const char* kAutomationPath = "/services/T0CMD/B0AUTO/cmd-SECRET-T0KEN";

// The lines of `text` that begin with `start`.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& start) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    if (line.rfind(start, 0) == 0) lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

void ExpectNoToken(const ProcessResult& result) {
  EXPECT_EQ(result.out.find(kToken), std::string::npos) << Clip(result.out);
  EXPECT_EQ(result.err.find(kToken), std::string::npos) << Clip(result.err);
}

using harness::Stamp;

// An outbox entry file as a run that kept it wrote it (format 1): a message for `webhook`
// ("default" or "automation") with `body`, or a filing of `source` into `destination`.
struct EntryFile {
  std::string kind;
  std::chrono::system_clock::time_point made;
  int tries = 1;
  std::string crash;
  std::string webhook = {};
  std::string body = {};
  std::string source = {};
  std::string destination = {};

  std::string Text() const {
    std::string text = "crashreport-outbox 1\n";
    const auto field = [&](const std::string& name, const std::string& value) {
      text += name + " " + std::to_string(value.size()) + "\n" + value + "\n";
    };
    field("kind", kind);
    field("made", Stamp(made));
    field("tries", std::to_string(tries));
    field("crash", crash);
    if (kind == "message") {
      field("webhook", webhook);
      field("body", body);
    } else {
      field("source", source);
      field("destination", destination);
    }
    return text + "end\n";
  }
  // Writes it into the outbox under the name a run gives it, made of its time.
  void WriteInto(const std::string& outbox, const std::string& hex) const {
    harness::WriteFile(outbox + "/" + Stamp(made) + "-" + hex + ".entry", Text());
  }
};

// The *.entry files in the outbox.
std::vector<std::string> EntryFiles(const std::string& outbox) {
  std::vector<std::string> names;
  if (!stdfs::exists(outbox)) return names;
  for (const auto& entry : stdfs::directory_iterator(outbox)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.size() > 6 && name.ends_with(".entry")) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A folder (or a file) in which nobody may create or write anything while this lives: immutable
// for root, whom permission bits never stop, else without write permission.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::string& path) : path_(path) {
    if (::geteuid() == 0) {
      immutable_ = SetImmutable(true);
    } else {
      stdfs::permissions(path_, stdfs::perms::owner_read | stdfs::perms::owner_exec);
    }
  }
  ~ReadOnlyFolder() {
    if (immutable_) {
      SetImmutable(false);
    } else {
      stdfs::permissions(path_, stdfs::perms::owner_all);
    }
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  // Why the folder could not be made read-only; "" when it is.
  std::string error() const { return error_; }

 private:
  bool SetImmutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!done && on) error_ = "the file system cannot make " + path_ + " immutable";
    if (fd >= 0) ::close(fd);
    return done;
  }

  std::string path_;
  bool immutable_ = false;
  std::string error_;
};

class CommandsTest : public ::testing::Test {
 protected:
  // A workspace set up right: the repository root exists and both webhooks lead to `hook_`.
  void SetUp() override {
    harness::MakeDirs(ws_.repository);
    hook_ = receivers_.Start("ok");
  }
  harness::EnvChanges Webhooks() const {
    return {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kDefaultPath},
            {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", hook_.base + kAutomationPath}};
  }
  // A webhook URL whose port refuses every connection.
  std::string RefusingUrl() { return "http://127.0.0.1:" + receivers_.ClosedPort() + kDefaultPath; }

  Workspace ws_;
  receiver::Receivers receivers_;
  receiver::Server hook_;
};

TEST_F(CommandsTest, CheckOnAMachineSetUpRightIsAllOkAndPostsNothing) {
  // Set up right includes the scheduled sender: natively a user timer, registered through the
  // stand-in systemctl; the Windows program asks Wine's schtasks, which answers yes to any task.
  harness::StandInScheduler scheduler(harness::StandInScheduler::Kind::systemd);
  harness::EnvChanges env = Webhooks();
  if (!harness::ProgramIsWindows()) {
    const harness::EnvChanges scheduler_env = scheduler.Env();
    env.insert(env.end(), scheduler_env.begin(), scheduler_env.end());
    ASSERT_EQ(RunProgram(ws_, {"--schedule"}, env).exit_code, 0);
  }
  const ProcessResult result = RunProgram(ws_, {"--check"}, env);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  ExpectNoToken(result);
  // One line a check, each beginning with "ok".
  const std::vector<std::string> ok = LinesStarting(result.out, "ok   ");
  EXPECT_EQ(LinesStarting(result.out, "").size(), ok.size()) << result.out;
  for (const char* name :
       {"setting repository_root", "setting default_webhook_url", "setting automation_webhook_url",
        "setting http_timeout_seconds", "setting outbox_dir", "setting outbox_send_seconds",
        "diagnostics tool", "repository root", "share space", "outbox", "log file",
        "default webhook", "automation webhook", "scheduled sender"}) {
    EXPECT_NE(CheckLine(result.out, name).rfind("ok   ", 0), std::string::npos) << name << "\n"
                                                                                << result.out;
  }
  // The webhooks show their scheme and host only, and the proxy they would use: none here.
  EXPECT_EQ(CheckLine(result.out, "default webhook"),
            "ok   default webhook: " + hook_.base + ", no proxy");
  // Each setting says where its value came from.
  EXPECT_NE(CheckLine(result.out, "setting default_webhook_url").find("(environment)"),
            std::string::npos)
      << result.out;
  EXPECT_NE(CheckLine(result.out, "setting http_timeout_seconds").find("(built in)"),
            std::string::npos)
      << result.out;
  EXPECT_NE(CheckLine(result.out, "repository root").find("jdoe may create a folder in it"),
            std::string::npos)
      << result.out;
  // The outbox is not there yet: --check makes nothing but its own probes.
  EXPECT_NE(CheckLine(result.out, "outbox").find("does not exist yet"), std::string::npos)
      << result.out;
  EXPECT_FALSE(harness::Exists(ws_.outbox));
  EXPECT_EQ(CheckLine(result.out, "log file"),
            "ok   log file: " + harness::ProgramPath(ws_.log_file) +
                " does not exist yet; the first run that logs makes it");
  EXPECT_FALSE(harness::Exists(ws_.log_file));
  // Nothing was posted, the tool was not started, and the probe folder is gone.
  EXPECT_TRUE(ReadRecords(hook_.record).empty());
  EXPECT_TRUE(harness::ReadToolCalls(ws_).empty());
  EXPECT_TRUE(testutil::Tree(ws_.repository).empty());
  EXPECT_FALSE(harness::Exists(ws_.crash_dir + "/Diagnostics.txt"));

  // The same checks as one JSON document.
  const ProcessResult as_json = RunProgram(ws_, {"--check", "--json"}, env);
  EXPECT_EQ(as_json.exit_code, 0) << as_json.err;
  ExpectNoToken(as_json);
  const json document = json::parse(as_json.out);
  EXPECT_EQ(document.at("status"), "ok");
  ASSERT_EQ(document.at("checks").size(), ok.size());
  for (const json& check : document.at("checks")) {
    EXPECT_EQ(check.at("status"), "ok") << check.dump();
    EXPECT_FALSE(check.at("name").get<std::string>().empty());
    EXPECT_TRUE(check.contains("detail") && check.contains("fix")) << check.dump();
  }
}

TEST_F(CommandsTest, CheckNamesEachFaultAndFails) {
  struct Row {
    std::string name;
    std::string check;  // the check that must fail
    std::string says;   // a piece of its line
    std::function<void(const Workspace&)> break_it = {};
    harness::EnvChanges env = {};
    std::string ini = {};  // crashreport.ini beside a copy of the program
    bool posix_only = false;
    std::size_t fails = 1;  // how many checks fail
  };
  const std::string malformed = "http://127.0.0.1:80x/services/T0CMD/B0BAD/cmd-SECRET-T0KEN";
  const Row rows[] = {
      {.name = "no webhook",
       .check = "default webhook",
       .says = "not configured; to fix: set default_webhook_url",
       .env = {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", std::nullopt},
               {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", std::nullopt}},
       .fails = 2},
      {.name = "malformed webhook URL",
       .check = "default webhook",
       .says = "default_webhook_url is malformed: invalid port after host",
       .env = {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", malformed}}},
      {.name = "missing tool",
       .check = "diagnostics tool",
       .says = "file does not exist",
       .break_it = [](const Workspace& ws) { stdfs::remove(ws.tool); }},
      {.name = "missing repository root",
       .check = "repository root",
       .says = "does not exist",
       .break_it = [](const Workspace& ws) { stdfs::remove(ws.repository); }},
      {.name = "outbox not private",
       .check = "outbox",
       .says = "writable by group or others",
       .break_it =
           [](const Workspace& ws) {
             harness::MakeDirs(ws.outbox);
             stdfs::permissions(ws.outbox, stdfs::perms::all);
           },
       .posix_only = true},
      {.name = "bad crashreport.ini line",
       .check = "crashreport.ini",
       .says = "crashreport.ini:2: http_timeout_seconds must be a positive whole number",
       .ini = "# timeouts\nhttp_timeout_seconds = soon\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.posix_only && harness::ProgramIsWindows()) continue;  // Windows checks no privacy
    Workspace ws;
    harness::MakeDirs(ws.repository);
    if (row.break_it) row.break_it(ws);
    harness::EnvChanges env = Webhooks();
    env.insert(env.end(), row.env.begin(), row.env.end());
    std::string program;
    if (!row.ini.empty()) {
      const std::string bin = ws.root / "bin";
      const std::string built = harness::ProgramCommand().back();
      program = bin + "/" + stdfs::path(built).filename().string();
      harness::MakeDirs(bin);
      stdfs::copy_file(built, program);
      harness::WriteFile(bin + "/crashreport.ini", row.ini);
    }
    for (const bool as_json : {false, true}) {
      std::vector<std::string> args = {"--check"};
      if (as_json) args.push_back("--json");
      const ProcessResult result = program.empty() ? RunProgram(ws, args, env)
                                                   : harness::RunProgramAt(program, ws, args, env);
      ASSERT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
      ExpectNoToken(result);
      if (!as_json) {
        const std::string line = CheckLine(result.out, row.check);
        EXPECT_EQ(line.rfind("FAIL " + row.check + ": ", 0), 0u) << result.out;
        EXPECT_NE(line.find(row.says), std::string::npos) << line;
        // The fault is the only one.
        EXPECT_EQ(LinesStarting(result.out, "FAIL ").size(), row.fails) << result.out;
        continue;
      }
      const json document = json::parse(result.out);
      EXPECT_EQ(document.at("status"), "fail");
      std::size_t failed = 0;
      for (const json& check : document.at("checks")) {
        if (check.at("status") != "fail") continue;
        ++failed;
        if (check.at("name") != row.check) continue;
        EXPECT_NE((check.at("detail").get<std::string>() +
                   "; to fix: " + check.at("fix").get<std::string>())
                      .find(row.says),
                  std::string::npos)
            << check.dump();
      }
      EXPECT_EQ(failed, row.fails) << result.out;
    }
    // The check left the repository as it found it.
    EXPECT_TRUE(testutil::Tree(ws.repository).empty());
  }
}

TEST_F(CommandsTest, CheckTellsWhetherARunCanWriteTheLogFileAndMakesNone) {
  const std::string logs = ws_.root / "logs";
  // A path under `logs` as the program takes and shows it ("Z:\\..." under Wine).
  const auto shown = [&](const std::string& tail) { return harness::ProgramPath(logs + tail); };
  struct Row {
    std::string name;
    std::string log_file;  // CRASHREPORT_LOG_FILE
    std::string line;      // what --check says about it
    std::function<void()> set_up = {};
    std::vector<std::string> tree = {};  // what `logs` holds afterwards
    std::string read_only = {};          // a folder or file made read-only for the run
  };
  const std::string fix =
      "; to fix: set log_file to a file this user may write, or leave it "
      "empty to keep no log";
  const Row rows[] = {
      {.name = "off", .log_file = "", .line = "ok   log file: log_file is empty: no log is kept"},
      {.name = "missing, in a writable folder",
       .log_file = logs + "/crashreport.log",
       .line = "ok   log file: " + shown("/crashreport.log") +
               " does not exist yet; the first run that "
               "logs makes it",
       .set_up = [&] { harness::MakeDirs(logs); }},
      {.name = "missing, with its folders",
       .log_file = logs + "/a/b/crashreport.log",
       .line = "ok   log file: " + shown("/a/b/crashreport.log") +
               " does not exist yet; the first run "
               "that logs makes it, and the folders on its way",
       .set_up = [&] { harness::MakeDirs(logs); }},
      {.name = "there, writable",
       .log_file = logs + "/crashreport.log",
       .line = "ok   log file: " + shown("/crashreport.log") + " exists, and jdoe may write it",
       .set_up = [&] { harness::WriteFile(logs + "/crashreport.log", "before\n"); },
       .tree = {"crashreport.log=before\n"}},
      {.name = "a folder",
       .log_file = logs,
       .line = "FAIL log file: " + shown("") + " is a folder" + fix,
       .set_up = [&] { harness::MakeDirs(logs); }},
      {.name = "a file in its path",
       .log_file = logs + "/x/crashreport.log",
       .line =
           "FAIL log file: " + shown("/x") + " is in the log file's path but is not a folder" + fix,
       .set_up = [&] { harness::WriteFile(logs + "/x", "a file"); },
       .tree = {"x=a file"}},
      {.name = "missing, in a folder nobody may write",
       .log_file = logs + "/crashreport.log",
       .line = "FAIL log file: jdoe may not create a file in " + shown("") + ": ",
       .set_up = [&] { harness::MakeDirs(logs); },
       .read_only = logs},
      {.name = "there, but nobody may write it",
       .log_file = logs + "/crashreport.log",
       .line = "FAIL log file: jdoe may not write " + shown("/crashreport.log") + ": open ",
       .set_up = [&] { harness::WriteFile(logs + "/crashreport.log", "before\n"); },
       .tree = {"crashreport.log=before\n"},
       .read_only = logs + "/crashreport.log"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stdfs::remove_all(logs);
    if (row.set_up) row.set_up();
    std::optional<ReadOnlyFolder> read_only;
    if (!row.read_only.empty()) {
      if (harness::ProgramIsWindows()) continue;  // Wine writes past the flag and the bits alike
      read_only.emplace(row.read_only);
      if (!read_only->error().empty()) continue;  // the file system has no immutable flag
    }
    harness::EnvChanges env = Webhooks();
    env.push_back(
        {"CRASHREPORT_LOG_FILE", row.log_file.empty() ? "" : harness::ProgramPath(row.log_file)});
    const ProcessResult result = RunProgram(ws_, {"--check"}, env);
    ASSERT_FALSE(result.timed_out);
    const bool fails = row.line.rfind("FAIL", 0) == 0;
    EXPECT_EQ(result.exit_code, fails ? 1 : 0) << result.out << result.err;
    EXPECT_EQ(CheckLine(result.out, "log file").rfind(row.line, 0), 0u) << result.out;
    EXPECT_EQ(LinesStarting(result.out, "FAIL ").size(), fails ? 1u : 0u) << result.out;
    // The same in JSON, under a name of its own.
    if (fails) {
      const json document = json::parse(RunProgram(ws_, {"--check", "--json"}, env).out);
      int named = 0;
      for (const json& check : document.at("checks")) {
        if (check.at("name") != "log file") continue;
        ++named;
        EXPECT_EQ(check.at("status"), "fail") << check.dump();
      }
      EXPECT_EQ(named, 1) << document.dump();
    }
    read_only.reset();
    // No log file, folder or probe was left behind.
    if (harness::Exists(logs)) {
      EXPECT_EQ(testutil::Tree(logs), row.tree);
    }
  }
}

TEST_F(CommandsTest, CheckWarnsWhenTheShareIsNearlyFull) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "under Wine the free space has been read, now and then, from the file system "
                    "under this test's tmpfs, not from the tmpfs: the figure cannot be relied on";
  }
  testutil::TmpfsMount share(ws_.repository, 0, "size=50m");
  if (!share.mounted()) GTEST_SKIP() << "needs a 50 MiB tmpfs of its own: " << share.error();
  const ProcessResult result = RunProgram(ws_, {"--check"}, Webhooks());
  ASSERT_FALSE(result.timed_out);
  // A warning, not a fault: a crash run still files what fits.
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(CheckLine(result.out, "share space"),
            "warn share space: 52 MB free on the share of " + harness::ProgramPath(ws_.repository) +
                ", under 100 MB: a crash folder may not fit; to fix: free space on the share, or "
                "give it more room");
  EXPECT_EQ(LinesStarting(result.out, "warn ").size(),
            1u + LinesStarting(result.out, "warn scheduled").size())
      << result.out;
}

TEST_F(CommandsTest, CheckFailsOnARepositoryRootNobodyMayWriteAndLeavesItAlone) {
  // Another user's crash, filed before; jdoe has no folder yet (with one, writable, the check
  // would pass: a run files there).
  harness::WriteFile(ws_.repository + "/asmith/Crash-0/Game.log", "filed before");
  ReadOnlyFolder read_only(ws_.repository);
  if (!read_only.error().empty()) GTEST_SKIP() << read_only.error();
  const ProcessResult result = RunProgram(ws_, {"--check"}, Webhooks());
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  const std::string line = CheckLine(result.out, "repository root");
  EXPECT_EQ(line.rfind("FAIL repository root: jdoe may not create a folder in ", 0), 0u)
      << result.out;
  EXPECT_EQ(LinesStarting(result.out, "FAIL ").size(), 1u) << result.out;
  EXPECT_EQ(testutil::Tree(ws_.repository),
            (std::vector<std::string>{"asmith/", "asmith/Crash-0/",
                                      "asmith/Crash-0/Game.log=filed before"}));
}

// --check says whether grouping is on; with it on, whether a run can keep its group's state in
// <root>/.groups: a real folder, never a link, that the user may write in. It leaves the share
// as it found it.
TEST_F(CommandsTest, CheckTellsWhetherGroupingIsOnAndTheGroupsFolderCanBeWritten) {
  const std::string groups = ws_.repository + "/.groups";
  const std::string elsewhere = ws_.root / "elsewhere";
  const std::string shown = ProgramPath(groups);
  struct Row {
    std::string name;
    harness::EnvChanges env;
    std::string grouping;  // the grouping line
    std::string folder;    // the start of the groups folder's line; "" when there is none
    std::function<void()> set_up = {};
    std::vector<std::string> tree = {};  // what the repository holds afterwards
    bool read_only = false;              // .groups is made read-only for the run
  };
  const std::string on = "ok   grouping: on, windows of 10 minutes, 5 frames";
  const Row rows[] = {
      {.name = "off by default",
       .env = {},
       .grouping = "ok   grouping: off (group_window_minutes is 0)",
       .folder = ""},
      {.name = "off: the folder is not looked at, even a link",
       .env = {{"CRASHREPORT_GROUP_WINDOW_MINUTES", "0"}},
       .grouping = "ok   grouping: off (group_window_minutes is 0)",
       .folder = "",
       .set_up = [&] { stdfs::create_directory_symlink(elsewhere, groups); },
       .tree = {".groups -> " + elsewhere}},
      {.name = "on, no folder yet: it is made for the probe and removed again",
       .env = {{"CRASHREPORT_GROUP_WINDOW_MINUTES", "10"}},
       .grouping = on,
       .folder = "ok   groups folder: " + shown +
                 " does not exist yet; jdoe may create it, and the first grouped run makes the "
                 "folder"},
      {.name = "on, a folder in use: it stays as it is",
       .env = {{"CRASHREPORT_GROUP_WINDOW_MINUTES", "1"}, {"CRASHREPORT_GROUP_FRAMES", "1"}},
       .grouping = "ok   grouping: on, windows of 1 minute, 1 frame",
       .folder = "ok   groups folder: " + shown + " is a folder, and jdoe may write in it",
       .set_up = [&] { harness::WriteFile(groups + "/0123456789abcdef/state", "kept"); },
       .tree = {".groups/", ".groups/0123456789abcdef/", ".groups/0123456789abcdef/state=kept"}},
      {.name = "on, a link",
       .env = {{"CRASHREPORT_GROUP_WINDOW_MINUTES", "10"}},
       .grouping = on,
       .folder = "FAIL groups folder: " + shown +
                 " is a link, not a folder: grouped runs refuse it and post each crash; to fix: "
                 "remove the link; the first grouped run makes the folder",
       .set_up = [&] { stdfs::create_directory_symlink(elsewhere, groups); },
       .tree = {".groups -> " + elsewhere}},
      {.name = "on, a file",
       .env = {{"CRASHREPORT_GROUP_WINDOW_MINUTES", "10"}},
       .grouping = on,
       .folder = "FAIL groups folder: " + shown +
                 " is not a folder: grouped runs post each crash; to fix: remove it; the first "
                 "grouped run makes the folder",
       .set_up = [&] { harness::WriteFile(groups, "not a folder"); },
       .tree = {".groups=not a folder"}},
      {.name = "on, a folder nobody may write in",
       .env = {{"CRASHREPORT_GROUP_WINDOW_MINUTES", "10"}},
       .grouping = on,
       .folder = "FAIL groups folder: jdoe may not write in " + shown + ": ",
       .set_up = [&] { harness::MakeDirs(groups); },
       .tree = {".groups/"},
       .read_only = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stdfs::remove_all(groups);
    stdfs::remove_all(elsewhere);
    harness::MakeDirs(elsewhere);
    if (row.set_up) row.set_up();
    std::optional<ReadOnlyFolder> read_only;
    if (row.read_only) {
      if (harness::ProgramIsWindows()) continue;  // Wine writes past the flag and the bits alike
      read_only.emplace(groups);
      if (!read_only->error().empty()) continue;  // the file system has no immutable flag
    }
    harness::EnvChanges env = Webhooks();
    env.insert(env.end(), row.env.begin(), row.env.end());
    const ProcessResult result = RunProgram(ws_, {"--check"}, env);
    ASSERT_FALSE(result.timed_out);
    const std::string folder = CheckLine(result.out, "groups folder");
    if (harness::ProgramIsWindows() && row.name == "on, a link" &&
        folder.find(" is a link") == std::string::npos) {
      continue;  // this Wine shows the host's link to a folder as the folder itself
    }
    const bool fails = row.folder.rfind("FAIL", 0) == 0;
    EXPECT_EQ(result.exit_code, fails ? 1 : 0) << result.out << result.err;
    EXPECT_EQ(CheckLine(result.out, "grouping"), row.grouping) << result.out;
    if (row.folder.empty()) {
      EXPECT_EQ(folder, "") << result.out;
    } else {
      EXPECT_EQ(folder.rfind(row.folder, 0), 0u) << result.out;
    }
    EXPECT_EQ(LinesStarting(result.out, "FAIL ").size(), fails ? 1u : 0u) << result.out;

    // The same checks in JSON, each under its name.
    const json document = json::parse(RunProgram(ws_, {"--check", "--json"}, env).out);
    // Without a scheduler here the scheduled sender's warning makes the status "warn".
    EXPECT_NE(document.at("status"), fails ? "ok" : "fail") << document.dump();
    std::map<std::string, std::string> status;
    for (const json& check : document.at("checks")) {
      status[check.at("name").get<std::string>()] = check.at("status").get<std::string>();
    }
    EXPECT_EQ(status["grouping"], "ok") << document.dump();
    EXPECT_EQ(status.contains("groups folder"), !row.folder.empty()) << document.dump();
    if (!row.folder.empty()) {
      EXPECT_EQ(status["groups folder"], fails ? "fail" : "ok") << document.dump();
    }

    read_only.reset();
    // No probe is left, and nothing was made where a link leads.
    EXPECT_EQ(testutil::Tree(ws_.repository), row.tree);
    EXPECT_TRUE(testutil::Tree(elsewhere).empty());
  }
}

TEST_F(CommandsTest, SendTestPostsATestMessageToEachWebhook) {
  const ProcessResult result = RunProgram(ws_, {"--check", "--send-test"}, Webhooks());
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  ExpectNoToken(result);
  EXPECT_EQ(CheckLine(result.out, "default webhook test message"),
            "ok   default webhook test message: posted; the webhook answered 200 OK");
  EXPECT_EQ(CheckLine(result.out, "automation webhook test message"),
            "ok   automation webhook test message: posted; the webhook answered 200 OK");
  const std::vector<json> requests = ReadRecords(hook_.record);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].at("target"), kDefaultPath);
  EXPECT_EQ(requests[1].at("target"), kAutomationPath);
  for (const json& request : requests) {
    const std::string text = json::parse(request.at("body").get<std::string>()).at("text");
    // It says plainly that it is a test, from whom and from which machine.
    EXPECT_NE(text.find("Test message"), std::string::npos) << text;
    EXPECT_NE(text.find("`jdoe`"), std::string::npos) << text;
    EXPECT_NE(text.find("`" + harness::ExpectedHostName() + "`"), std::string::npos) << text;
    EXPECT_NE(text.find("No crash happened"), std::string::npos) << text;
  }

  // A webhook that refuses, and one nobody answers: each named, with its answer or error.
  receiver::Server refusing = receivers_.Start("status:404");
  const ProcessResult failed =
      RunProgram(ws_, {"--check", "--send-test"},
                 {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", refusing.base + kDefaultPath},
                  {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", RefusingUrl()}});
  EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  ExpectNoToken(failed);
  EXPECT_EQ(CheckLine(failed.out, "default webhook test message")
                .rfind("FAIL default webhook test message: webhook refused the message: 404 ", 0),
            0u)
      << failed.out;
  EXPECT_EQ(CheckLine(failed.out, "automation webhook test message")
                .rfind("FAIL automation webhook test message: Post \"http://127.0.0.1:", 0),
            0u)
      << failed.out;
}

// Entries kept by earlier runs while the webhook was down: two messages and a filing.
struct Kept {
  std::string crash2;  // the kept filing's crash folder (host path)
  std::vector<std::string> bodies;
};

Kept KeepEntries(const Workspace& ws) {
  const auto now = std::chrono::system_clock::now();
  Kept kept;
  kept.crash2 = ws.root / "Crashes/C2";
  harness::WriteFile(kept.crash2 + "/Game.log", "log of C2");
  kept.bodies = {R"({"text":"message of C3"})", R"({"text":"message of C4"})"};
  EntryFile{.kind = "filing",
            .made = now - std::chrono::hours(3),
            .tries = 2,
            .crash = "C2",
            .source = ProgramPath(kept.crash2),
            .destination = ProgramPath(ws.repository + "/jdoe/C2")}
      .WriteInto(ws.outbox, "00000000000000c2");
  EntryFile{.kind = "message",
            .made = now - std::chrono::minutes(20),
            .crash = "C3",
            .webhook = "default",
            .body = kept.bodies[0]}
      .WriteInto(ws.outbox, "00000000000000c3");
  EntryFile{.kind = "message",
            .made = now - std::chrono::minutes(5),
            .tries = 4,
            .crash = "C4",
            .webhook = "automation",
            .body = kept.bodies[1]}
      .WriteInto(ws.outbox, "00000000000000c4");
  stdfs::permissions(ws.outbox, stdfs::perms::owner_all);
  return kept;
}

TEST_F(CommandsTest, SendOutboxDeliversWhatWaitsAfterAnOutage) {
  const Kept kept = KeepEntries(ws_);
  const ProcessResult result = RunProgram(ws_, {"--send-outbox"}, Webhooks());
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  ExpectNoToken(result);
  EXPECT_TRUE(result.out.empty()) << result.out;  // no crash: no echo, no response line
  EXPECT_TRUE(EntryFiles(ws_.outbox).empty()) << result.err;
  // The filing is published, and the messages reached their webhooks, oldest first.
  EXPECT_EQ(harness::ReadFile(ws_.repository + "/jdoe/C2/Game.log"), "log of C2");
  EXPECT_TRUE(testutil::HasLogLine(
      result.err, "outbox: filed C2 into " + ProgramPath(ws_.repository + "/jdoe/C2")))
      << result.err;
  const std::vector<json> requests = ReadRecords(hook_.record);
  ASSERT_EQ(requests.size(), 2u) << result.err;
  EXPECT_EQ(requests[0].at("body"), kept.bodies[0]);
  EXPECT_EQ(requests[0].at("target"), kDefaultPath);
  EXPECT_EQ(requests[1].at("body"), kept.bodies[1]);
  EXPECT_EQ(requests[1].at("target"), kAutomationPath);
  // No crash run: the tool was not started.
  EXPECT_TRUE(harness::ReadToolCalls(ws_).empty());
}

TEST_F(CommandsTest, SendOutboxWhileTheWebhookIsDownLosesNothingAndFails) {
  KeepEntries(ws_);
  const std::vector<std::string> before = EntryFiles(ws_.outbox);
  // The share is there, the webhook is not: the filing goes, the messages wait.
  const ProcessResult result = RunProgram(ws_, {"--send-outbox"},
                                          {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", RefusingUrl()},
                                           {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", RefusingUrl()}});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  ExpectNoToken(result);
  EXPECT_EQ(harness::ReadFile(ws_.repository + "/jdoe/C2/Game.log"), "log of C2");
  EXPECT_TRUE(testutil::HasLogLineStarting(
      result.err, "outbox: 2 left waiting for a later run; the next is due at "))
      << result.err;
  // Both messages are still there, under their names, for a later run.
  const std::vector<std::string> after = EntryFiles(ws_.outbox);
  EXPECT_EQ(after, (std::vector<std::string>{before[1], before[2]})) << result.err;

  // Messages for a webhook this machine has not configured do not count as left to send.
  const ProcessResult unconfigured = RunProgram(ws_, {"--send-outbox"});
  EXPECT_EQ(unconfigured.exit_code, 0) << unconfigured.err;
  EXPECT_EQ(EntryFiles(ws_.outbox), after);
  EXPECT_TRUE(testutil::HasLogLine(
      unconfigured.err, "outbox: 2 message(s) wait for a webhook that is not configured here"))
      << unconfigured.err;
}

TEST_F(CommandsTest, OutboxListsWhatWaitsOldestFirst) {
  KeepEntries(ws_);
  harness::WriteFile(ws_.outbox + "/bad/20240101T000000.000Z-00000000000000b1.entry", "garbled");
  const ProcessResult result = RunProgram(ws_, {"--outbox"}, Webhooks());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string outbox = ProgramPath(ws_.outbox);
  const std::string bad = harness::ProgramIsWindows() ? outbox + "\\bad" : outbox + "/bad";
  EXPECT_EQ(result.out, "filing  C2  into " + ProgramPath(ws_.repository + "/jdoe/C2") +
                            "  age 3 h  tries 2  next try now\n"
                            "message  C3  webhook default  age 20 min  tries 1  next try now\n"
                            "message  C4  webhook automation  age 5 min  tries 4  next try now\n"
                            "3 waiting (2 messages, 1 filing), 0 being sent; 1 set aside in " +
                            bad + "\n");
  // Listing changes nothing.
  EXPECT_EQ(EntryFiles(ws_.outbox).size(), 3u);
  EXPECT_TRUE(ReadRecords(hook_.record).empty());

  const ProcessResult as_json = RunProgram(ws_, {"--outbox", "--json"}, Webhooks());
  EXPECT_EQ(as_json.exit_code, 0) << as_json.err;
  const json document = json::parse(as_json.out);
  EXPECT_EQ(document.at("outbox"), outbox);
  EXPECT_EQ(document.at("count"), 3);
  EXPECT_EQ(document.at("being_sent"), 0);
  EXPECT_EQ(document.at("bad"), 1);
  const json& entries = document.at("entries");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].at("kind"), "filing");
  EXPECT_EQ(entries[0].at("crash"), "C2");
  EXPECT_EQ(entries[0].at("destination"), ProgramPath(ws_.repository + "/jdoe/C2"));
  EXPECT_EQ(entries[0].at("tries"), 2);
  EXPECT_NEAR(entries[0].at("age_seconds").get<double>(), 3 * 3600, 60);
  EXPECT_EQ(entries[1].at("kind"), "message");
  EXPECT_EQ(entries[1].at("webhook"), "default");
  EXPECT_EQ(entries[2].at("webhook"), "automation");
  EXPECT_EQ(entries[2].at("tries"), 4);
  for (const json& entry : entries) {
    EXPECT_EQ(entry.at("state"), "waiting") << entry.dump();
    EXPECT_TRUE(entry.at("next_try").is_string()) << entry.dump();
    EXPECT_TRUE(entry.at("last_error").is_null()) << entry.dump();
  }
}

// Waits up to `limit` for `done`, checking every 50 ms.
template <typename Done>
bool WaitFor(Done done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A run at work holds its own entry, claimed: the listings show it as being sent, and count it
// apart. Once that run is killed, its claim waits like any entry, and a later pass sends it.
TEST_F(CommandsTest, ListingsShowClaimsAsWaitingOrBeingSent) {
  receiver::Server hanging = receivers_.Start("hang");
  auto live =
      harness::StartProgram(ws_, {ProgramPath(ws_.crash_dir)},
                            {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hanging.base + kDefaultPath},
                             {"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "300"}});
  ASSERT_TRUE(
      WaitFor([&] { return !ReadRecords(hanging.record).empty(); }, std::chrono::seconds(60)))
      << "the run never posted";

  const auto only_entry_line = [](const std::string& out) {
    std::vector<std::string> lines;
    for (const std::string kind : {"message  ", "filing  "}) {
      for (const std::string& line : LinesStarting(out, kind)) lines.push_back(line);
    }
    EXPECT_EQ(lines.size(), 1u) << out;
    return lines.empty() ? std::string() : lines.front();
  };
  const ProcessResult sending = RunProgram(ws_, {"--outbox"}, Webhooks());
  EXPECT_EQ(sending.exit_code, 0) << sending.err;
  const std::string held = only_entry_line(sending.out);
  EXPECT_NE(held.find("  C1  "), std::string::npos) << held;
  EXPECT_TRUE(held.ends_with("  tries 0  being sent")) << held;
  EXPECT_EQ(LinesStarting(sending.out, "0 waiting (0 messages, 0 filings), 1 being sent; ").size(),
            1u)
      << sending.out;
  const json sending_json = json::parse(RunProgram(ws_, {"--outbox", "--json"}, Webhooks()).out);
  EXPECT_EQ(sending_json.at("count"), 0);
  EXPECT_EQ(sending_json.at("being_sent"), 1);
  ASSERT_EQ(sending_json.at("entries").size(), 1u);
  EXPECT_EQ(sending_json.at("entries")[0].at("state"), "being sent");
  EXPECT_EQ(sending_json.at("entries")[0].at("crash"), "C1");
  const ProcessResult check = RunProgram(ws_, {"--check"}, Webhooks());
  EXPECT_NE(CheckLine(check.out, "outbox").rfind("ok   outbox: ", 0), std::string::npos)
      << check.out;
  EXPECT_NE(CheckLine(check.out, "outbox").find("; 0 entries wait, 1 being sent"),
            std::string::npos)
      << check.out;
  // A pass beside the live run leaves its claim alone, and has nothing left to send.
  const ProcessResult beside = RunProgram(ws_, {"--send-outbox"}, Webhooks());
  EXPECT_EQ(beside.exit_code, 0) << beside.err;
  EXPECT_TRUE(testutil::HasLogLine(beside.err, "outbox: 1 being sent by another run"))
      << beside.err;
  EXPECT_TRUE(ReadRecords(hook_.record).empty());

  live->Kill();
  const ProcessResult left = RunProgram(ws_, {"--outbox"}, Webhooks());
  EXPECT_EQ(left.exit_code, 0) << left.err;
  const std::string waiting = only_entry_line(left.out);
  EXPECT_NE(waiting.find("  C1  "), std::string::npos) << waiting;
  EXPECT_TRUE(waiting.ends_with("  tries 0  next try now")) << waiting;
  EXPECT_EQ(LinesStarting(left.out, "1 waiting (").size(), 1u) << left.out;
  EXPECT_NE(left.out.find("), 0 being sent; 0 set aside in "), std::string::npos) << left.out;
  const ProcessResult check_left = RunProgram(ws_, {"--check"}, Webhooks());
  EXPECT_NE(CheckLine(check_left.out, "outbox").rfind("warn outbox: ", 0), std::string::npos)
      << check_left.out;
  EXPECT_NE(CheckLine(check_left.out, "outbox").find("; 1 entry waits, 0 being sent"),
            std::string::npos)
      << check_left.out;
  const ProcessResult sent = RunProgram(ws_, {"--send-outbox"}, Webhooks());
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  const std::vector<json> requests = ReadRecords(hook_.record);
  ASSERT_EQ(requests.size(), 1u) << sent.err;
  EXPECT_NE(requests[0].at("body").get<std::string>().find("C1"), std::string::npos);
  EXPECT_TRUE(EntryFiles(ws_.outbox).empty());
}

// Whatever an entry holds reaches the terminal quoted when it does not print: a crash folder's
// name with a line break and terminal escape sequences, a destination and a last error alike.
TEST_F(CommandsTest, OutboxQuotesNamesThatDoNotPrint) {
  const std::string crash = "Crash\n\x1b[2J\x1b]0;owned\x07-1";
  const std::string shown = R"("Crash\n\x1b[2J\x1b]0;owned\a-1")";
  const auto now = std::chrono::system_clock::now();
  EntryFile{.kind = "message",
            .made = now - std::chrono::minutes(20),
            .crash = crash,
            .webhook = "default",
            .body = R"({"text":"kept"})"}
      .WriteInto(ws_.outbox, "00000000000000e1");
  EntryFile{.kind = "filing",
            .made = now - std::chrono::minutes(10),
            .crash = "Crash-2",
            .source = ProgramPath(ws_.root / "Crashes/Crash-2"),
            .destination = "/srv/crashes/jdoe/" + crash}
      .WriteInto(ws_.outbox, "00000000000000e2");
  // A name that prints is shown as it is, quotes, backslashes and all.
  EntryFile{.kind = "message",
            .made = now - std::chrono::minutes(5),
            .crash = R"(Crash "3" \ 1)",
            .webhook = "default",
            .body = "{}"}
      .WriteInto(ws_.outbox, "00000000000000e3");
  stdfs::permissions(ws_.outbox, stdfs::perms::owner_all);

  const ProcessResult result = RunProgram(ws_, {"--outbox"}, Webhooks());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find('\x07'), std::string::npos) << result.out;
  const std::vector<std::string> lines = LinesStarting(result.out, "");
  ASSERT_EQ(lines.size(), 4u) << result.out;
  EXPECT_TRUE(lines[0].starts_with("message  " + shown + "  webhook default  age ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"(filing  Crash-2  into "/srv/crashes/jdoe/Crash\n\x1b[2J)"))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with(R"(message  Crash "3" \ 1  webhook default  age )")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("3 waiting (2 messages, 1 filing), 0 being sent; ")) << lines[3];
  // The JSON listing holds the name itself, escaped as JSON escapes.
  const json document = json::parse(RunProgram(ws_, {"--outbox", "--json"}, Webhooks()).out);
  EXPECT_EQ(document.at("entries")[0].at("crash"), crash);
}

// --outbox holds one entry's text at a time, and no body: five entries of 60 MiB are listed in
// far less memory than the 300 MiB they hold. (The figures for larger outboxes are the outbox
// benchmark's.) Measured at about 100 MiB in the sanitizer build.
TEST_F(CommandsTest, OutboxHoldsOneEntryAtATime) {
  constexpr std::size_t kBody = std::size_t{60} << 20;
  const auto now = std::chrono::system_clock::now();
  // Written a block at a time: the figure is the largest resident set of the started process,
  // which counts this one's as it was when the program was started from it.
  harness::MakeDirs(ws_.outbox);
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 5; ++i) {
    const EntryFile entry{.kind = "message",
                          .made = now - std::chrono::minutes(10 - i),
                          .crash = "Crash-" + std::to_string(i),
                          .webhook = "default",
                          .body = "{}"};
    std::string text = entry.Text();
    text.erase(text.rfind("body 2\n"));
    std::ofstream out(
        ws_.outbox + "/" + Stamp(entry.made) + "-00000000000000f" + std::to_string(i) + ".entry",
        std::ios::binary);
    out << text << "body " << kBody << "\n";
    for (std::size_t written = 0; written < kBody; written += block.size()) out << block;
    out << "\nend\n";
  }
  stdfs::permissions(ws_.outbox, stdfs::perms::owner_all);
  const ProcessResult result = RunProgram(ws_, {"--outbox"}, Webhooks(), std::chrono::seconds(300));
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(LinesStarting(result.out, "5 waiting (5 messages, 0 filings), 0 being sent; ").size(),
            1u)
      << result.out;
  std::cout << "[ info     ] 5 entries of 60 MiB listed, peak resident set "
            << result.peak_rss_kib / 1024 << " MiB\n";
  ASSERT_GT(result.peak_rss_kib, 0);
  EXPECT_LT(result.peak_rss_kib, 200 * 1024);
}

TEST_F(CommandsTest, HelpListsTheCommandsAndAnUnknownCommandIsAUsageError) {
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // the start of standard error
  } rows[] = {
      {{"--help"}, 0, ""},
      {{"--bogus"}, 2, "crashreport: unknown command --bogus\nusage: crashreport <crash folder>"},
      {{"--check", "--bogus"},
       2,
       "crashreport --check: unknown option --bogus\nusage: crashreport <crash folder>"},
      {{"--outbox", "--send-test"}, 2, "crashreport --outbox: unknown option --send-test\n"},
      {{"--send-outbox", "--json"}, 2, "crashreport --send-outbox: unknown option --json\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + (row.args.size() > 1 ? row.args[1] : ""));
    const ProcessResult result = RunProgram(ws_, row.args, Webhooks());
    EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
    EXPECT_EQ(result.err.rfind(row.err, 0), 0u) << result.err;
    const std::string usage = row.exit_code == 0 ? result.out : result.err;
    for (const char* command :
         {"crashreport <crash folder> [options]", "crashreport --check [--send-test] [--json]",
          "crashreport --send-outbox", "crashreport --outbox [--json]",
          "crashreport -h | -help | --help", "Usage of flags:"}) {
      EXPECT_NE(usage.find(command), std::string::npos) << command;
    }
    // Never a crash run.
    EXPECT_EQ(result.out.find("os.args"), std::string::npos);
    EXPECT_TRUE(ReadRecords(hook_.record).empty());
    EXPECT_TRUE(harness::ReadToolCalls(ws_).empty());
    EXPECT_TRUE(testutil::Tree(ws_.repository).empty());
  }
}

}  // namespace
