// Grouping by call stack as one machine sees it: a second crash of one call stack inside its
// window is counted, not posted; and every crash that cannot be grouped safely is posted as ever.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "receiver.h"

namespace {

using harness::ProgramPath;
using harness::RunProgram;
using receiver::Server;

constexpr char kLaterLine[] = "Later crashes with this call stack are counted and posted together.";

class GroupingTest : public ::testing::Test {
 protected:
  harness::EnvChanges Env(const Server& server, harness::EnvChanges more = {}) const {
    harness::EnvChanges env = {
        {"CRASHREPORT_DEFAULT_WEBHOOK_URL", server.base + "/hook"},
        {"CRASHREPORT_GROUP_WINDOW_MINUTES", "10"},
    };
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  std::string WriteReport(const std::string& name, const std::string& callstack) {
    const std::string path = servers_.dir().path() + "/" + name;
    harness::WriteFile(path, "Report\n<CALLSTACK START>\n" + callstack + "<CALLSTACK END>\n");
    return path;
  }

  receiver::Receivers servers_;
};

TEST_F(GroupingTest, ASecondCrashInTheWindowIsCountedNotPosted) {
  harness::Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.dmp", "dump");
  Server server = servers_.Start();
  const auto first = RunProgram(ws, {ProgramPath(ws.crash_dir)}, Env(server));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto second = RunProgram(ws, {ProgramPath(ws.crash_dir)}, Env(server));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("; not posted\n"), std::string::npos) << second.out << second.err;
  EXPECT_NE(second.out.find("counted with "), std::string::npos) << second.out;

  const std::vector<std::string> texts = receiver::MessageTexts(server.record);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find(kLaterLine), std::string::npos) << texts[0];
  // Both crashes are filed.
  EXPECT_TRUE(harness::Exists(ws.repository + "/jdoe/C1"));
  EXPECT_TRUE(harness::Exists(ws.repository + "/jdoe/C1 (2)"));
}

// A crash is posted as ever, with nothing written under .groups, whenever grouping could not keep
// its promise: no signature, no outbox to keep its roll-up due, no filing in this run, or a share
// whose .groups cannot be used.
TEST_F(GroupingTest, WhatCannotBeGroupedIsPostedAsEver) {
  struct Case {
    std::string name;
    harness::EnvChanges env;
    bool groups_is_a_file = false;
    bool root_missing = false;
  };
  const std::string no_stack = WriteReport("no_stack.txt", "");
  const std::string skipped_only = WriteReport(
      "skipped.txt", "ntdll!RtlUserThreadStart+0x21\nKERNEL32!BaseThreadInitThunk+0x14\n");
  const std::vector<Case> cases = {
      {"grouping off", {{"CRASHREPORT_GROUP_WINDOW_MINUTES", "0"}}},
      {"the outbox off", {{"CRASHREPORT_OUTBOX_DIR", ""}}},
      {"a diagnostics tool that fails", {{"STANDIN_EXIT", "3"}}},
      {"no call stack", {{"STANDIN_REPORT", ProgramPath(no_stack)}}},
      {"only skipped frames", {{"STANDIN_REPORT", ProgramPath(skipped_only)}}},
      {".groups that is a file", {}, true},
      {"no repository root", {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::Workspace ws;
    harness::WriteFile(ws.crash_dir + "/Game.dmp", "dump");
    Server server = servers_.Start();
    if (c.groups_is_a_file) harness::WriteFile(ws.repository + "/.groups", "not a folder");
    if (c.root_missing) std::filesystem::remove_all(ws.repository);
    harness::EnvChanges env = Env(server, c.env);
    for (int run = 0; run < 2; ++run) {
      const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, env);
      EXPECT_EQ(result.out.find("not posted"), std::string::npos) << result.out;
    }
    const std::vector<std::string> texts = receiver::MessageTexts(server.record);
    ASSERT_EQ(texts.size(), 2u);
    for (const std::string& text : texts) {
      EXPECT_EQ(text.find(kLaterLine), std::string::npos) << text;
    }
    if (!c.groups_is_a_file) {
      EXPECT_FALSE(harness::Exists(ws.repository + "/.groups")) << "nothing written on the share";
    }
  }
}

// Moves the start of every window under `groups` (the share's .groups folder) back by `by`, as
// time passing on the share would.
void AgeWindows(const std::string& groups, std::chrono::minutes by) {
  namespace stdfs = std::filesystem;
  for (const auto& sig : stdfs::directory_iterator(groups)) {
    for (const auto& file : stdfs::directory_iterator(sig.path())) {
      const std::string name = file.path().filename().string();
      if (name.ends_with(".start") || name.ends_with(".lead")) {
        stdfs::last_write_time(file.path(), stdfs::last_write_time(file.path()) - by);
      }
    }
  }
}

// The share under a UNC name for the Windows program under Wine (the prefix's
// dosdevices/unc/<server>/share, a link to the workspace's repository), and the repository
// itself natively.
class UncShare {
 public:
  explicit UncShare(const harness::Workspace& ws) : root_(ws.repository) {
    if (!harness::ProgramIsWindows()) return;
    unc_ = harness::WinePrefix() + "/dosdevices/unc";
    server_ = "grp" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              std::to_string(reinterpret_cast<std::uintptr_t>(this) % 100000);
    std::error_code ec;
    for (int i = 0; i < 10; ++i) {
      std::filesystem::create_directories(unc_ + "/" + server_, ec);
      if (!ec) break;
    }
    std::filesystem::create_directory_symlink(ws.repository, unc_ + "/" + server_ + "/share");
    root_ = "\\\\" + server_ + "\\share";
  }
  ~UncShare() {
    if (server_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(unc_ + "/" + server_ + "/share", ec);
    std::filesystem::remove(unc_ + "/" + server_, ec);
    std::filesystem::remove(unc_, ec);  // only when no other test has a server there
  }
  UncShare(const UncShare&) = delete;
  UncShare& operator=(const UncShare&) = delete;

  // The repository root as the program is told it.
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
  std::string unc_;
  std::string server_;
};

// Three crashes of one call stack on three machines, over the share (a UNC share under Wine):
// the first is posted in full, the other two are counted, and once the window is over by the
// share's time a pass of one of them posts a single roll-up of both; the other's roll-up due then
// retires, posting nothing.
TEST_F(GroupingTest, ARollUpCountsTheWindowOnceItIsOver) {
  harness::Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.dmp", "dump");
  const UncShare share(ws);
  Server server = servers_.Start();
  const std::vector<std::string> machines = {"WS-01", "WS-02", "WS-03"};
  std::vector<harness::EnvChanges> envs;
  for (const std::string& machine : machines) {
    const std::string outbox = ws.root / ("outbox-" + machine);
    envs.push_back(Env(server, {{"CRASHREPORT_REPOSITORY_ROOT", share.Root()},
                                {"CRASHREPORT_OUTBOX_DIR", ProgramPath(outbox)},
                                {"COMPUTERNAME", machine},
                                {"USERNAME", "user-" + machine}}));
  }
  for (std::size_t i = 0; i < machines.size(); ++i) {
    const auto result = RunProgram(
        ws, {ProgramPath(ws.crash_dir), "-BuildVersion=47" + std::to_string(i)}, envs[i]);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out.find("not posted") != std::string::npos, i > 0) << result.out;
  }
  ASSERT_EQ(receiver::MessageTexts(server.record).size(), 1u);

  // Not over yet: even --now posts nothing.
  const auto early = RunProgram(ws, {"--send-outbox", "--now"}, envs[1]);
  EXPECT_EQ(receiver::MessageTexts(server.record).size(), 1u) << early.err;

  AgeWindows(ws.repository + "/.groups", std::chrono::minutes(11));
  const auto pass = RunProgram(ws, {"--send-outbox", "--now"}, envs[1]);
  EXPECT_EQ(pass.exit_code, 0) << pass.err;
  const std::vector<std::string> texts = receiver::MessageTexts(server.record);
  ASSERT_EQ(texts.size(), 2u) << pass.err;
  // Under Wine every run reports the host's own name: one machine.
  EXPECT_TRUE(texts[1].starts_with(harness::ProgramIsWindows()
                                       ? "2 more crashes with this call stack on 1 machine, "
                                       : "2 more crashes with this call stack on 2 machines, "))
      << texts[1];
  EXPECT_NE(texts[1].find("builds 471, 472"), std::string::npos) << texts[1];
  // Under Wine the program reports the session's own user name, not the one each run is given.
  EXPECT_NE(
      texts[1].find(harness::ProgramIsWindows() ? "\nUsers: `" : "`user-WS-02`, `user-WS-03`"),
      std::string::npos)
      << texts[1];

  // The third machine's pass finds its crash posted: nothing more is sent, its outbox empties.
  const auto third = RunProgram(ws, {"--send-outbox", "--now"}, envs[2]);
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(receiver::MessageTexts(server.record).size(), 2u) << third.err;
  for (const std::string& machine : {std::string("WS-02"), std::string("WS-03")}) {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(ws.root / ("outbox-" + machine))) {
      if (e.is_regular_file()) left.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << machine << ": " << testing::PrintToString(left);
  }
}

// A pass sends a roll-up as it sends any kept message: again after a 429, within the pass; not
// again after a 503, which leaves it waiting and the webhook skipped until a later pass.
TEST_F(GroupingTest, ARollUpIsSentAgainWhenBusyAndLeftWaitingWhenDown) {
  struct Row {
    std::string name;
    std::string answer;           // the webhook's answer to the roll-up's first send
    std::size_t after_pass;       // requests the webhook has seen after the first pass
    std::size_t after_next_pass;  // and after a second pass
  } rows[] = {
      {"busy", "429+1", 3, 3},
      {"down", "503", 2, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    harness::Workspace ws;
    harness::WriteFile(ws.crash_dir + "/Game.dmp", "dump");
    // The lead's message goes through, the roll-up meets `answer`, and every later send goes.
    Server server = servers_.Start("series:200," + row.answer + ",200");
    std::vector<harness::EnvChanges> envs;
    for (const std::string machine : {"WS-01", "WS-02"}) {
      envs.push_back(
          Env(server, {{"CRASHREPORT_OUTBOX_DIR", ProgramPath(ws.root / ("outbox-" + machine))},
                       {"COMPUTERNAME", machine}}));
    }
    for (const harness::EnvChanges& env : envs) {
      const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, env);
      ASSERT_EQ(result.exit_code, 0) << result.err;
    }
    ASSERT_EQ(receiver::ReadRecords(server.record).size(), 1u);
    AgeWindows(ws.repository + "/.groups", std::chrono::minutes(11));

    const auto pass = RunProgram(ws, {"--send-outbox", "--now"}, envs[1]);
    EXPECT_EQ(receiver::ReadRecords(server.record).size(), row.after_pass) << pass.err;
    const auto next = RunProgram(ws, {"--send-outbox", "--now"}, envs[1]);
    EXPECT_EQ(next.exit_code, 0) << next.err;
    const std::vector<std::string> texts = receiver::MessageTexts(server.record);
    ASSERT_EQ(texts.size(), row.after_next_pass) << next.err;
    EXPECT_TRUE(texts.back().starts_with("1 more crash with this call stack on 1 machine, "))
        << texts.back();
    EXPECT_TRUE(std::filesystem::is_empty(ws.root / "outbox-WS-02")) << next.err;
  }
}

}  // namespace
