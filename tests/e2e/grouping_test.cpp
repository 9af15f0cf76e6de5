// Grouping by call stack as one machine sees it: a second crash of one call stack inside its
// window is counted, not posted; and every crash that cannot be grouped safely is posted as ever.
#include <gtest/gtest.h>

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

}  // namespace
