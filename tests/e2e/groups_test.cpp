// End-to-end tests of crashes grouped on the share as the commands show them: `--groups` over
// an empty share, a group made by real crash runs (text and JSON), text from the share quoted,
// idle groups removed, and a `.groups` that is a link refused; `--outbox` showing a roll-up due;
// `--send-outbox`, whose status a roll-up not yet due does not make a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

namespace stdfs = std::filesystem;
using harness::ProcessResult;
using harness::ProgramPath;
using harness::RunProgram;
using harness::Workspace;
using nlohmann::json;
using testutil::HasLogLineStarting;

constexpr const char* kHookPath = "/services/T0GROUPS/B0GROUPS/groups-SECRET-tok";
// RFC 3339 in UTC to the second, as the listings write times.
constexpr std::size_t kTimeLength = std::string_view("2026-05-01T10:20:30Z").size();

bool IsTime(const json& value) {
  if (!value.is_string()) return false;
  const std::string text = value;
  return text.size() == kTimeLength && text[4] == '-' && text[10] == 'T' && text.back() == 'Z';
}

// The text after `key` in `text`, up to the next blank or line end: "0123..." for "counted with ".
std::string WordAfter(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return text.substr(from, text.find_first_of(" ;\n", from) - from);
}

// Moves the modification time of every file of `dir` whose name ends in one of `suffixes` back
// by `by`: to the share, that is the time passing.
void AgeFiles(const std::string& dir, const std::vector<std::string>& suffixes,
              std::chrono::minutes by) {
  for (const auto& file : stdfs::directory_iterator(dir)) {
    const std::string name = file.path().filename().string();
    for (const std::string& suffix : suffixes) {
      if (name.ends_with(suffix)) {
        stdfs::last_write_time(file.path(), stdfs::last_write_time(file.path()) - by);
      }
    }
  }
}

class GroupsTest : public testing::Test {
 protected:
  void SetUp() override { hook_ = servers_.Start("ok"); }

  // A crash run on the machine `host`, with its own outbox `outbox`, grouping on.
  ProcessResult Crash(const std::string& crash, const std::string& host, const std::string& outbox,
                      const std::string& build) {
    harness::WriteFile(crash + "/Game.log", "log of " + crash);
    harness::WriteFile(crash + "/Game.dmp", "MDMP");
    return RunProgram(ws_, {ProgramPath(crash), "-BuildVersion=" + build},
                      {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kHookPath},
                       {"CRASHREPORT_GROUP_WINDOW_MINUTES", "10"},
                       {"CRASHREPORT_OUTBOX_DIR", ProgramPath(outbox)},
                       {"COMPUTERNAME", host}});
  }

  // A command with grouping on, on the machine with the outbox `outbox` (the workspace's when
  // none is given), with the webhook at `url` (the stand-in's when none is given).
  ProcessResult Command(const std::vector<std::string>& args, const std::string& outbox = "",
                        const std::string& url = "") {
    return RunProgram(
        ws_, args,
        {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", url.empty() ? hook_.base + kHookPath : url},
         {"CRASHREPORT_GROUP_WINDOW_MINUTES", "10"},
         {"CRASHREPORT_OUTBOX_DIR", ProgramPath(outbox.empty() ? ws_.outbox : outbox)},
         {"COMPUTERNAME", "WS-09"}});
  }

  std::string Groups() const { return ws_.repository + "/.groups"; }

  std::vector<std::string> Texts() const { return receiver::MessageTexts(hook_.record); }

  Workspace ws_;
  receiver::Receivers servers_;
  receiver::Server hook_;
};

TEST_F(GroupsTest, AShareWithoutGroupsSaysSo) {
  // No .groups folder at all, and one with nothing in it.
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "an empty .groups" : "no .groups");
    if (made) stdfs::create_directories(Groups());
    const ProcessResult text = Command({"--groups"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("no groups: no call stack has a window open or records waiting in "),
              std::string::npos)
        << text.out;
    const ProcessResult as_json = Command({"--groups", "--json"});
    EXPECT_EQ(as_json.exit_code, 0) << as_json.err;
    const json document = json::parse(as_json.out);
    EXPECT_EQ(document["groups"], json::array());
    EXPECT_EQ(document["removed"], json::array());
    EXPECT_EQ(document["count"], 0);
    EXPECT_TRUE(document["error"].is_null());
    EXPECT_EQ(harness::Exists(Groups()), made) << "a listing makes no folder";
  }
}

// Without a share to look at, --groups says what to do, and fails as a usage error does.
TEST_F(GroupsTest, AMissingRootIsAnError) {
  harness::WriteFile(ws_.root / "file", "not a folder");
  struct Row {
    const char* what;
    std::string root;
    const char* says;
  } rows[] = {
      {"a missing root", ProgramPath(ws_.root / "nowhere"), "does not exist"},
      {"a root that is a file", ProgramPath(ws_.root / "file"), "is not a folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const bool as_json : {false, true}) {
      std::vector<std::string> args = {"--groups"};
      if (as_json) args.emplace_back("--json");
      const ProcessResult result =
          RunProgram(ws_, args, {{"CRASHREPORT_REPOSITORY_ROOT", row.root}});
      EXPECT_EQ(result.exit_code, 2) << result.err;
      EXPECT_TRUE(HasLogLineStarting(result.err, "--groups: ")) << result.err;
      EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("connect the share, or set repository_root"), std::string::npos)
          << result.err;
      if (as_json) {
        const json document = json::parse(result.out);
        EXPECT_TRUE(document["groups"].is_null());
        EXPECT_TRUE(document["error"].is_string());
      } else {
        EXPECT_EQ(result.out, "");
      }
    }
  }
}

// Two machines crash with one call stack: the first run leads the window and posts in full, the
// second is counted. --groups shows the group with the second's record while the window is open
// and once it is over; --outbox shows the counted run's roll-up due, and --send-outbox leaves it
// for later with status 0 while the window is open, then posts it once the window is over.
TEST_F(GroupsTest, AGroupOfRealRunsIsListedAndItsRollUpShown) {
  const std::string outbox2 = ws_.root / "outbox2";
  const ProcessResult lead = Crash(ws_.crash_dir, "WS-01", ws_.outbox, "4711");
  ASSERT_EQ(lead.exit_code, 0) << lead.err;
  const ProcessResult counted = Crash(ws_.root / "Crashes/C2", "WS-02", outbox2, "4712");
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  // Under Wine the host name is the machine's own, whatever COMPUTERNAME says.
  const std::string host = harness::ProgramIsWindows() ? harness::ExpectedHostName() : "WS-02";
  const std::string signature = WordAfter(counted.out, "counted with ");
  ASSERT_EQ(signature.size(), 16u) << counted.out << counted.err << lead.err;
  ASSERT_EQ(Texts().size(), 1u) << "the lead's full message only";

  // The window is open.
  const ProcessResult open = Command({"--groups"});
  EXPECT_EQ(open.exit_code, 0) << open.err;
  const std::string line = open.out.substr(0, open.out.find('\n'));
  EXPECT_TRUE(line.starts_with(signature + "  open until ")) << open.out;
  EXPECT_NE(line.find("  top Game!Actor::Tick() "), std::string::npos) << line;
  EXPECT_NE(line.find("  1 waiting from 1 machine (" + host + ")  first "), std::string::npos)
      << line;
  EXPECT_NE(line.find("  builds 4712"), std::string::npos) << line;
  EXPECT_EQ(line.find("4711"), std::string::npos) << "the lead's record is posted: " << line;
  EXPECT_NE(open.out.find("\n1 group (1 open, 0 over), 1 record waiting in "), std::string::npos)
      << open.out;

  const ProcessResult open_json = Command({"--groups", "--json"});
  EXPECT_EQ(open_json.exit_code, 0) << open_json.err;
  const json document = json::parse(open_json.out);
  EXPECT_EQ(document["count"], 1);
  ASSERT_EQ(document["groups"].size(), 1u);
  const json& group = document["groups"][0];
  EXPECT_EQ(group["signature"], signature);
  EXPECT_EQ(group["state"], "open");
  EXPECT_EQ(group["window"], 1);
  EXPECT_TRUE(IsTime(group["window_end"])) << group;
  EXPECT_EQ(group["waiting"], 1);
  EXPECT_EQ(group["machines"], json::array({host}));
  EXPECT_EQ(group["builds"], json::array({"4712"}));
  EXPECT_TRUE(IsTime(group["first"])) << group;
  EXPECT_EQ(group["first"], group["last"]);
  EXPECT_TRUE(std::string(group["top_frame"]).starts_with("Game!Actor::Tick()")) << group;
  EXPECT_TRUE(group["problem"].is_null());

  // The counted run's outbox holds its roll-up due, due once the window is over.
  const ProcessResult listed = Command({"--outbox"}, outbox2);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("roll-up due  C2  signature " + signature +
                                     "  window 1  webhook default  age "))
      << listed.out;
  EXPECT_NE(listed.out.find("  tries 0  due 20"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("1 waiting (0 messages, 0 filings, 1 roll-up due), 0 being sent"),
            std::string::npos)
      << listed.out;
  const json entries = json::parse(Command({"--outbox", "--json"}, outbox2).out)["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["kind"], "rollup");
  EXPECT_EQ(entries[0]["crash"], "C2");
  EXPECT_EQ(entries[0]["signature"], signature);
  EXPECT_EQ(entries[0]["window"], 1);
  EXPECT_TRUE(std::string(entries[0]["record"]).starts_with("w00000001.r-")) << entries[0];
  EXPECT_TRUE(IsTime(entries[0]["due"])) << entries[0];
  EXPECT_EQ(entries[0]["due"], entries[0]["next_try"]);
  // Due after the window's end, by this machine's clock.
  EXPECT_GE(std::string(entries[0]["due"]), std::string(group["window_end"]));

  // Not due yet, even with --now: nothing is left waiting, and the roll-up is said.
  for (const bool now : {false, true}) {
    SCOPED_TRACE(now ? "--send-outbox --now" : "--send-outbox");
    std::vector<std::string> args = {"--send-outbox"};
    if (now) args.emplace_back("--now");
    const ProcessResult sent = Command(args, outbox2);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(HasLogLineStarting(sent.err,
                                   "outbox: nothing left waiting; 1 roll-up due later, the next "
                                   "at "))
        << sent.err;
    EXPECT_EQ(Texts().size(), 1u) << "no roll-up before the window is over";
  }

  // The window is over by the share's time.
  AgeFiles(Groups() + "/" + signature, {".start", ".lead"}, std::chrono::minutes(11));
  const ProcessResult over = Command({"--groups"});
  EXPECT_EQ(over.exit_code, 0) << over.err;
  EXPECT_TRUE(over.out.starts_with(signature + "  over since ")) << over.out;
  EXPECT_NE(over.out.find("\n1 group (0 open, 1 over), 1 record waiting in "), std::string::npos)
      << over.out;
  EXPECT_EQ(json::parse(Command({"--groups", "--json"}).out)["groups"][0]["state"], "over");

  // A roll-up whose try failed is left waiting, due or not: here a machine whose webhook is not
  // the one the group posts to.
  const ProcessResult other = Command({"--send-outbox", "--now"}, outbox2,
                                      "http://127.0.0.1:" + servers_.ClosedPort() + kHookPath);
  EXPECT_EQ(other.exit_code, 1) << other.err;
  EXPECT_TRUE(HasLogLineStarting(other.err, "outbox: 1 left waiting for a later run")) << other.err;
  EXPECT_EQ(Texts().size(), 1u);

  // Posted: the group has nothing left to list, and the roll-up is gone from the outbox.
  const ProcessResult posted = Command({"--send-outbox", "--now"}, outbox2);
  EXPECT_EQ(posted.exit_code, 0) << posted.err;
  const std::vector<std::string> texts = Texts();
  ASSERT_EQ(texts.size(), 2u) << posted.err;
  EXPECT_TRUE(texts[1].starts_with("1 more crash")) << texts[1];
  const ProcessResult after = Command({"--groups"});
  EXPECT_NE(after.out.find("no groups: "), std::string::npos) << after.out;
  EXPECT_TRUE(harness::Exists(Groups() + "/" + signature)) << "not idle yet";
  EXPECT_NE(Command({"--outbox"}, outbox2).out.find("0 waiting (0 messages, 0 filings)"),
            std::string::npos);

  // Idle for 14 days: removed, and said.
  AgeFiles(Groups() + "/" + signature, {".start", ".lead"}, std::chrono::minutes(14 * 24 * 60));
  const ProcessResult idle = Command({"--groups"});
  EXPECT_EQ(idle.exit_code, 0) << idle.err;
  EXPECT_NE(idle.out.find("removed idle group " + signature + "\n"), std::string::npos) << idle.out;
  EXPECT_FALSE(harness::Exists(Groups() + "/" + signature));
}

// Every text from the share is another machine's: a record and a lead crafted with escapes and
// line breaks are shown quoted, and the JSON document stays valid.
TEST_F(GroupsTest, TextFromTheShareIsQuoted) {
  const std::string dir = Groups() + "/00000000000000aa";
  const auto field = [](const std::string& name, const std::string& value) {
    return name + " " + std::to_string(value.size()) + "\n" + value + "\n";
  };
  harness::WriteFile(dir + "/w00000001.lead",
                     "crashreport-group-lead 1\n" + field("window", "1") + field("length", "600") +
                         field("webhook", "0000000000000000") + field("top", "Evil!Frame\x1b[2J") +
                         field("message", "") + "end\n");
  harness::WriteFile(dir + "/w00000001.start", "");
  harness::WriteFile(dir + "/w00000001.r-00000000000000ee",
                     "crashreport-group-record 1\n" + field("user", "jdoe") +
                         field("host", "WS\x1b]0;owned\x07") + field("build", "1\n2") +
                         field("link", "file:/x") + field("crash", "C9") + "end\n");
  const ProcessResult text = Command({"--groups"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find('\x07'), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("top \"Evil!Frame\\x1b[2J\""), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("(\"WS\\x1b]0;owned"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("builds \"1\\n2\""), std::string::npos) << text.out;
  // One line for the group, one for the count.
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2) << text.out;

  const ProcessResult as_json = Command({"--groups", "--json"});
  const json group = json::parse(as_json.out)["groups"][0];
  EXPECT_EQ(group["machines"], json::array({"WS\x1b]0;owned\x07"}));
  EXPECT_EQ(group["builds"], json::array({"1\n2"}));
  EXPECT_EQ(group["top_frame"], "Evil!Frame\x1b[2J");
}

// A `.groups` that is a link leads elsewhere: it is refused, with what to do, and nothing is
// read or removed through it.
TEST_F(GroupsTest, AGroupsFolderThatIsALinkIsRefused) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "Wine shows the host's link to a folder as the folder itself";
  }
  const std::string elsewhere = ws_.root / "elsewhere";
  stdfs::create_directories(elsewhere + "/00000000000000aa");
  stdfs::create_directory_symlink(elsewhere, Groups());
  for (const bool as_json : {false, true}) {
    SCOPED_TRACE(as_json ? "--json" : "text");
    std::vector<std::string> args = {"--groups"};
    if (as_json) args.emplace_back("--json");
    const ProcessResult result = Command(args);
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_NE(result.err.find("remove it or move it aside"), std::string::npos) << result.err;
    if (as_json) {
      EXPECT_TRUE(json::parse(result.out)["error"].is_string()) << result.out;
    }
  }
  EXPECT_TRUE(stdfs::is_directory(elsewhere + "/00000000000000aa"));
}

}  // namespace
