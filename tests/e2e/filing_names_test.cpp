// End-to-end tests of the name a crash is filed under, and of the user folder it is filed in: a
// crash folder whose name the user folder already holds is filed under the first free
// "Name (2)", "Name (3)", ..., and its message links there; a crash folder named like a staging
// folder or its lock file is never published under that name; a user folder on the share that
// is a link is refused, and nothing is made or cleared through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

namespace stdfs = std::filesystem;
using harness::FilesInOutbox;
using harness::LinkTo;
using harness::ProgramPath;
using harness::Workspace;
using testutil::HasLogLine;
using testutil::Tree;

constexpr const char* kHookPath = "/services/T0NAMES/B0NAMES/filing-names-tok";

class FilingNamesTest : public testing::Test {
 protected:
  void SetUp() override { hook_ = servers_.Start("ok"); }

  // A crash folder at `dir` (below the workspace root) holding one log, `log`.
  static std::string MakeCrash(const Workspace& ws, const std::string& dir,
                               const std::string& log) {
    const std::string crash = ws.root / dir;
    harness::WriteFile(crash + "/Game.log", log);
    harness::WriteFile(crash + "/Game.dmp", "MDMP");
    return crash;
  }

  harness::ProcessResult Run(const Workspace& ws, const std::string& crash) {
    return harness::RunProgram(
        ws, {ProgramPath(crash)},
        {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kHookPath}, {"STANDIN_REPORT", "none"}});
  }

  // The text of each message posted, in order.
  std::vector<std::string> Texts() const { return receiver::MessageTexts(hook_.record); }

  receiver::Receivers servers_;
  receiver::Server hook_;
};

// Crash folders of one name, from other places, each filed under the next free name; the copy
// already there stays as it was, and each message links to its own copy. A name too long for a
// suffix is cut on a character boundary.
TEST_F(FilingNamesTest, ASecondCrashFolderOfATakenNameIsFiledUnderTheNextName) {
  const std::string three_bytes = "\xE8\xAA\x9E";  // one character
  std::string long_name;
  for (int i = 0; i < 85; ++i) long_name += three_bytes;  // 255 bytes, 85 UTF-16 units
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> filed_as;  // the names of the first, second and third filing
  };
  std::vector<Case> cases = {
      {"a plain name", "Crash-7", {"Crash-7", "Crash-7 (2)", "Crash-7 (3)"}},
      {"255 ASCII characters",
       std::string(255, 'n'),
       {std::string(255, 'n'), std::string(251, 'n') + " (2)", std::string(251, 'n') + " (3)"}},
  };
  if (!harness::ProgramIsWindows()) {
    // 251 bytes leave 83 whole characters.
    const std::string cut = long_name.substr(0, 83 * three_bytes.size());
    cases.push_back(
        {"255 bytes of three-byte characters", long_name, {long_name, cut + " (2)", cut + " (3)"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace ws;
    const std::string user_folder = ws.repository + "/jdoe";
    const std::size_t posted = Texts().size();
    for (std::size_t i = 0; i < c.filed_as.size(); ++i) {
      SCOPED_TRACE("filing " + std::to_string(i + 1));
      const std::string crash = MakeCrash(ws, "Crashes/" + std::to_string(i) + "/" + c.name,
                                          "log " + std::to_string(i + 1));
      const auto result = Run(ws, crash);
      ASSERT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_code, 0) << result.err;
      const std::string dest = user_folder + "/" + c.filed_as[i];
      EXPECT_TRUE(HasLogLine(result.err, "filed the crash folder at " + ProgramPath(dest)))
          << result.err;
      ASSERT_EQ(Texts().size(), posted + i + 1);
      EXPECT_EQ(receiver::LinkInText(Texts().back()), LinkTo(dest));
    }
    // Each copy holds its own crash's log.
    for (std::size_t i = 0; i < c.filed_as.size(); ++i) {
      EXPECT_EQ(harness::ReadFile(user_folder + "/" + c.filed_as[i] + "/Game.log"),
                "log " + std::to_string(i + 1));
    }
    EXPECT_EQ(Tree(user_folder).size(), 2 * c.filed_as.size()) << "no other name was made";
  }
}

// A crash folder named like a staging folder, or like a staging folder's lock file, is filed
// under its second name: a published name never has either form, so no later filing takes the
// copy for a leftover and clears it.
TEST_F(FilingNamesTest, ACrashFolderNamedLikeAStagingFolderIsFiledUnderItsSecondName) {
  Workspace ws;
  const std::string user_folder = ws.repository + "/jdoe";
  const std::vector<std::string> names = {".partial-0123456789abcdef",
                                          ".partial-0123456789abcdef.lock"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto result = Run(ws, MakeCrash(ws, "Crashes/" + name, "log of " + name));
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string dest = user_folder + "/" + name + " (2)";
    EXPECT_TRUE(HasLogLine(result.err, "filed the crash folder at " + ProgramPath(dest)))
        << result.err;
    EXPECT_EQ(receiver::LinkInText(Texts().back()), LinkTo(dest));
    EXPECT_FALSE(harness::Exists(user_folder + "/" + name));
    // As a copy left long ago would be.
    stdfs::last_write_time(dest, stdfs::file_time_type::clock::now() - std::chrono::hours(48));
  }
  // A later filing into the same user folder clears leftovers, and leaves these alone.
  const auto later = Run(ws, MakeCrash(ws, "Crashes/Crash-8", "log of Crash-8"));
  EXPECT_EQ(later.exit_code, 0) << later.err;
  for (const std::string& name : names) {
    EXPECT_EQ(harness::ReadFile(user_folder + "/" + name + " (2)/Game.log"), "log of " + name);
  }
  EXPECT_EQ(Tree(user_folder).size(), 6u);
}

// A user folder on the share that is a link would send the copy outside the repository: the
// filing is refused, not kept, and logged; nothing is made or cleared where the link leads; the
// message keeps its link and says why nothing was filed.
TEST_F(FilingNamesTest, AUserFolderThatIsALinkIsRefused) {
  Workspace ws;
  const std::string elsewhere = ws.root / "elsewhere";
  const std::string leftover = elsewhere + "/.partial-00000000000000aa";
  harness::WriteFile(leftover + "/Game.log", "left by a killed run");
  stdfs::last_write_time(leftover, stdfs::file_time_type::clock::now() - std::chrono::hours(48));
  const std::string user_folder = ws.repository + "/jdoe";
  stdfs::create_directory_symlink(elsewhere, user_folder);

  const auto result = Run(ws, MakeCrash(ws, "Crashes/C1", "the game's log"));
  ASSERT_FALSE(result.timed_out);
  if (harness::ProgramIsWindows() && result.err.find(" is a link") == std::string::npos) {
    GTEST_SKIP() << "this Wine shows the host's link to a folder as the folder itself; the "
                    "decision on links is covered by the table test of reparse tags";
  }
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string why = "the user folder " + ProgramPath(user_folder) + " is a link";
  EXPECT_TRUE(
      HasLogLine(result.err, "copy to " + ProgramPath(user_folder + "/C1") + " failed: " + why))
      << result.err;
  EXPECT_EQ(result.err.find("filing kept in the outbox"), std::string::npos) << result.err;
  EXPECT_EQ(Tree(elsewhere),
            (std::vector<std::string>{".partial-00000000000000aa/",
                                      ".partial-00000000000000aa/Game.log=left by a killed run"}));
  // Nothing waits: the message was delivered, and the filing is not kept.
  EXPECT_EQ(FilesInOutbox(ws), std::vector<std::string>{});
  const std::vector<std::string> texts = Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(receiver::LinkInText(texts[0]), LinkTo(user_folder + "/C1"));
  EXPECT_NE(texts[0].find("Not filed: " + why + "."), std::string::npos) << texts[0];
}

}  // namespace

// The share keeps ".groups" for the call stacks it groups: a crash folder of that name, and a
// user of that name, are filed as "_groups", and the message links there.
TEST_F(FilingNamesTest, TheGroupsFoldersNameIsFiledAsUnderscoreGroups) {
  struct Row {
    const char* what;
    std::string user;
    std::string crash;  // below the workspace root
    std::string filed;  // below the repository
  } rows[] = {
      {"a crash folder", "jdoe", "Crashes/.groups", "jdoe/_groups"},
      {"a user", ".groups", "Crashes/C1", "_groups/C1"},
      {"both", ".groups", "Crashes/.groups", "_groups/_groups"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Under Wine the program takes the user name from the Wine session, which does not always
    // follow USERNAME: only the crash folder's name is shown there.
    if (harness::ProgramIsWindows() && row.user != "jdoe") continue;
    Workspace ws;
    const std::string crash = MakeCrash(ws, row.crash, "log of " + row.crash);
    const std::size_t posted = Texts().size();
    const harness::ProcessResult result =
        harness::RunProgram(ws, {ProgramPath(crash)},
                            {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kHookPath},
                             {"STANDIN_REPORT", "none"},
                             {"USERNAME", row.user}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string filed = ws.repository + "/" + row.filed;
    EXPECT_EQ(harness::ReadFile(filed + "/Game.log"), "log of " + row.crash) << result.err;
    EXPECT_FALSE(harness::Exists(ws.repository + "/.groups")) << result.err;
    EXPECT_FALSE(harness::Exists(ws.repository + "/" + row.user + "/.groups")) << result.err;
    const std::vector<std::string> texts = Texts();
    ASSERT_EQ(texts.size(), posted + 1);
    EXPECT_NE(texts.back().find(LinkTo(filed)), std::string::npos) << texts.back();
    EXPECT_TRUE(FilesInOutbox(ws).empty());
  }
}
