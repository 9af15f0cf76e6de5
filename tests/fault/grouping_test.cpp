// Crashes grouped on the share, attacked: runs killed at each step of leading a window, of being
// counted in one, and of posting a roll-up; files on the share that no run of the program would
// write; passes racing for one roll-up; machines whose clocks disagree. After recovery passes every
// crash is announced, none twice outside the windows the README names, and nothing is left on the
// share to be counted.
//
// Each machine has an outbox of its own; all share one repository. A window is ended without
// waiting by setting its lead's and its start's modification times back, and a claim's lease made
// old by setting its lease file's back: that is what time passing looks like to the share.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "files.h"
#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

namespace stdfs = std::filesystem;
using harness::ProgramPath;
using harness::Workspace;

constexpr const char* kHookPath = "/services/T0GROUP/B0GROUP/fault-group-tok";
const std::string kLead = "CrashLead";
const std::string kCounted = "CrashCounted";
const std::string kOther = "CrashOther";
constexpr std::size_t kMaxKillPoints = 30;

// One machine: its own outbox, beside the shared repository.
struct Machine {
  std::string outbox;
};

Machine MachineIn(const Workspace& ws, const std::string& name) {
  return Machine{ws.root / ("outbox-" + name)};
}

std::string Url(const receiver::Server& hook) { return hook.base + kHookPath; }

harness::EnvChanges GroupEnv(const Machine& machine, const receiver::Server& hook,
                             harness::EnvChanges env = {}) {
  env.emplace_back("CRASHREPORT_OUTBOX_DIR", ProgramPath(machine.outbox));
  env.emplace_back("CRASHREPORT_GROUP_WINDOW_MINUTES", "10");
  env.emplace_back("CRASHREPORT_DEFAULT_WEBHOOK_URL", Url(hook));
  return env;
}

std::string Groups(const Workspace& ws) { return ws.repository + "/.groups"; }

// Every file in every signature's folder, as "<signature>/<name>".
std::vector<std::string> ShareFiles(const Workspace& ws) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& folder : stdfs::directory_iterator(Groups(ws), ec)) {
    if (!folder.is_directory()) continue;
    for (const auto& file : stdfs::directory_iterator(folder.path(), ec)) {
      files.push_back(folder.path().filename().string() + "/" + file.path().filename().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The records on the share, waiting or claimed: what is still to be posted.
std::vector<std::string> RecordsLeft(const Workspace& ws) {
  std::vector<std::string> left;
  for (const std::string& file : ShareFiles(ws)) {
    const std::string name = file.substr(file.find('/') + 1);
    if (name.starts_with("w") &&
        (name.find(".r-") != std::string::npos || name.find(".full") != std::string::npos)) {
      left.push_back(file);
    }
  }
  return left;
}

bool AnyClaim(const Workspace& ws) {
  for (const std::string& file : RecordsLeft(ws)) {
    if (file.find(".c-") != std::string::npos) return true;
  }
  return false;
}

// Sets the modification time of each file on the share whose name ends with one of `suffixes`
// back by `by`.
void SetBack(const Workspace& ws, const std::vector<std::string>& suffixes,
             std::chrono::minutes by) {
  for (const std::string& file : ShareFiles(ws)) {
    for (const std::string& suffix : suffixes) {
      const std::string name = file.substr(file.find('/') + 1);
      if (!name.ends_with(suffix) && !(suffix == "lease-" && name.starts_with(suffix))) continue;
      const stdfs::path path = Groups(ws) + "/" + file;
      stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - by);
    }
  }
}

// Ends every window and makes every lease old.
void EndWindowsAndLeases(const Workspace& ws) {
  SetBack(ws, {".lead", ".start"}, std::chrono::minutes(7 * 60));
  SetBack(ws, {"lease-"}, std::chrono::minutes(11));
}

// Whether the outbox keeps the message for the crash `crash`: an entry that names it and carries
// a body (a message, or a filing with its message), not a roll-up due.
bool MessageKept(const Machine& machine, const std::string& crash) {
  std::error_code ec;
  for (const auto& file : stdfs::directory_iterator(machine.outbox, ec)) {
    if (!file.is_regular_file()) continue;
    const std::string text = testutil::ReadFile(file.path().string());
    if (text.find("\nkind 6\nrollup\n") == std::string::npos &&
        text.find("\nbody ") != std::string::npos &&
        text.find("\ncrash " + std::to_string(crash.size()) + "\n" + crash + "\n") !=
            std::string::npos) {
      return true;
    }
  }
  return false;
}

std::size_t EntriesIn(const Machine& machine) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& file : stdfs::directory_iterator(machine.outbox, ec)) {
    if (file.is_regular_file() && !file.path().string().ends_with(".tmp") &&
        !file.path().string().ends_with(".log")) {
      ++count;
    }
  }
  return count;
}

harness::ProcessResult CrashRun(const Workspace& ws, const Machine& machine,
                                const receiver::Server& hook, const std::string& crash,
                                harness::EnvChanges env = {}) {
  return harness::RunProgram(ws, {ProgramPath(ws.root / ("Crashes/" + crash))},
                             GroupEnv(machine, hook, std::move(env)));
}

// Recovery: the windows over, the leases old, then passes of --send-outbox --now on every
// machine, twice round (a pass may wait on a claim another one let go).
std::string Recover(const Workspace& ws, const std::vector<Machine>& machines,
                    const receiver::Server& hook) {
  std::string logs;
  for (int round = 0; round < 2; ++round) {
    EndWindowsAndLeases(ws);
    for (const Machine& machine : machines) {
      const auto pass =
          harness::RunProgram(ws, {"--send-outbox", "--now"}, GroupEnv(machine, hook));
      logs += "---- pass on " + machine.outbox + " (status " + std::to_string(pass.exit_code) +
              ")\n" + testutil::Clip(pass.err);
    }
  }
  return logs;
}

// The texts of the requests recorded after the first `skip`.
std::vector<std::string> BodiesAfter(const receiver::Server& hook, std::size_t skip) {
  std::vector<std::string> bodies;
  const std::vector<nlohmann::json> records = receiver::ReadRecords(hook.record);
  for (std::size_t i = skip; i < records.size(); ++i) {
    bodies.push_back(records[i].value("body", std::string()));
  }
  return bodies;
}

bool SkipUntraceable() { return harness::ProgramIsWindows() || !fault::WhyNoStrace().empty(); }

// ---- Kill points ----

enum class Stage {
  lead,     // the first crash of a window, killed; another machine's crash follows
  counted,  // a crash counted in an open window, killed
  rollup,   // --send-outbox posting a window's roll-up, killed
};

struct KillScenario {
  std::string name;
  Stage stage;
  // How the webhook answers, one stand-in for each kill point: a series lets the killed run
  // meet a busy webhook (and put its claims back) while the runs before and after it are
  // answered.
  std::string mode = "ok";
  // The request that the series answers with 500, not taken; -1 for none.
  int refused = -1;
};

// How many requests the webhook took (all but the `refused`-th) whose body names `crash`.
int TakenFor(const receiver::Server& hook, const std::string& crash, int refused) {
  int count = 0;
  const std::vector<nlohmann::json> records = receiver::ReadRecords(hook.record);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (static_cast<int>(i) == refused) continue;
    if (records[i].value("body", std::string()).find(crash) != std::string::npos) ++count;
  }
  return count;
}

void PrintTo(const KillScenario& scenario, std::ostream* os) { *os << scenario.name; }

class GroupKillPointsTest : public ::testing::TestWithParam<KillScenario> {
 protected:
  void SetUp() override {
    if (SkipUntraceable()) {
      GTEST_SKIP() << "strace counts the system calls of one Linux process; the Windows "
                      "program's file work goes through Wine's server";
    }
  }

  struct Layout {
    Machine a, b, c;
    Machine killed;
    std::string crash;  // the killed run's crash; "" for a pass
    std::vector<std::string> args;
  };

  // Lays out the stage: what earlier runs left, and the run that is to be killed.
  Layout Prepare(const Workspace& ws, const receiver::Server& hook) {
    Layout layout{MachineIn(ws, "a"), MachineIn(ws, "b"), MachineIn(ws, "c"), {}, "", {}};
    for (const std::string& crash : {kLead, kCounted, kOther}) fault::MakeCrash(ws, crash);
    switch (GetParam().stage) {
      case Stage::lead:
        layout.killed = layout.a;
        layout.crash = kLead;
        break;
      case Stage::counted: {
        const auto lead = CrashRun(ws, layout.a, hook, kLead);
        EXPECT_EQ(lead.exit_code, 0) << lead.err;
        layout.killed = layout.b;
        layout.crash = kCounted;
        break;
      }
      case Stage::rollup: {
        for (const auto& [machine, crash] :
             {std::pair{layout.a, kLead}, {layout.b, kCounted}, {layout.c, kOther}}) {
          const auto run = CrashRun(ws, machine, hook, crash);
          EXPECT_EQ(run.exit_code, 0) << run.err;
        }
        EXPECT_EQ(RecordsLeft(ws).size(), 2u) << "two crashes wait to be counted";
        SetBack(ws, {".lead", ".start"}, std::chrono::minutes(11));
        layout.killed = layout.b;
        break;
      }
    }
    layout.args =
        layout.crash.empty()
            ? std::vector<std::string>{"--send-outbox", "--now"}
            : std::vector<std::string>{ProgramPath(ws.root / ("Crashes/" + layout.crash))};
    return layout;
  }

  receiver::Receivers receivers_;
};

TEST_P(GroupKillPointsTest, EveryKillIsRecovered) {
  const Stage stage = GetParam().stage;

  std::vector<fault::KillPoint> points;
  {
    receiver::Server hook = receivers_.Start(GetParam().mode);
    Workspace ws;
    const Layout layout = Prepare(ws, hook);
    const std::string trace_file = receivers_.dir() / "learn.trace";
    const auto run = harness::RunProgramWrapped(fault::TraceWrapper(trace_file), ws, layout.args,
                                                GroupEnv(layout.killed, hook, fault::TracedEnv()));
    const fault::Trace trace = fault::ReadTrace(trace_file);
    ASSERT_FALSE(trace.calls.empty()) << run.err;
    if (stage == Stage::counted) {
      ASSERT_NE(run.out.find("; not posted"), std::string::npos) << "not counted\n" << run.err;
    }
    ASSERT_TRUE(RecordsLeft(ws).empty() || stage != Stage::rollup || GetParam().refused >= 0)
        << "left alone and answered, the pass leaves nothing to count: "
        << testing::PrintToString(RecordsLeft(ws));
    // From the run's first step in its group on; before that it is any crash run.
    const std::size_t from = fault::FirstWhere(trace, [&](const fault::Call& call) {
      return !fault::PathsUnder(call, {Groups(ws)}).empty();
    });
    ASSERT_LT(from, trace.calls.size()) << "the traced run never looked at its group";
    points =
        fault::ChooseKillPoints(trace, {ws.repository, layout.killed.outbox}, from, kMaxKillPoints);
    ASSERT_FALSE(points.empty());
  }

  const ::testing::TestResult& result =
      *::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (const fault::KillPoint& point : points) {
    SCOPED_TRACE("killed at " + fault::Describe(point));
    const int failures_before = result.total_part_count();
    receiver::Server hook = receivers_.Start(GetParam().mode);
    Workspace ws;
    const std::size_t skip = fault::PostCount(hook.record);
    const Layout layout = Prepare(ws, hook);

    const std::string trace_file = receivers_.dir() / ("kill" + std::to_string(point.index));
    const auto killed =
        harness::RunProgramWrapped(fault::KillWrapper(point, trace_file), ws, layout.args,
                                   GroupEnv(layout.killed, hook, fault::TracedEnv()));
    const fault::Trace trace = fault::ReadTrace(trace_file);
    EXPECT_TRUE(trace.killed) << "not killed at " << fault::Describe(point) << "\n"
                              << testutil::Clip(killed.err);
    const std::size_t kill_index = trace.killed ? trace.calls.size() - 1 : trace.calls.size();

    // The windows the README names, as the kill left things.
    std::map<std::string, int> allowed;
    for (const std::string& crash : {kLead, kCounted, kOther}) {
      const bool posted =
          fault::FirstWhere(trace, [&](const fault::Call& call) {
            return call.finished && call.result > 0 && fault::SendsRequestWith(call, crash);
          }) < kill_index;
      // (a) its record written, its message not yet retired;
      const bool written_not_retired =
          crash == layout.crash && MessageKept(layout.killed, crash) && !RecordsLeft(ws).empty();
      // (b) posted, its claim not yet removed.
      const bool accepted_not_removed = posted && AnyClaim(ws);
      allowed[crash] = written_not_retired || accepted_not_removed ? 2 : 1;
    }

    std::string logs;
    if (stage == Stage::lead) {
      // Another machine's crash of the same bug follows, as in a storm.
      const auto next = CrashRun(ws, layout.b, hook, kCounted);
      // It may meet the refusal that the killed run did not, and keep its message.
      if (GetParam().refused < 0) {
        EXPECT_EQ(next.exit_code, 0) << next.err;
      }
      logs += "---- next crash\n" + testutil::Clip(next.err);
    }
    logs += Recover(ws, {layout.a, layout.b, layout.c}, hook);

    // Every crash announced, in full or counted; none twice outside the named windows.
    const std::vector<std::string> bodies = BodiesAfter(hook, skip);
    for (const std::string& crash : {kLead, kCounted, kOther}) {
      if (stage != Stage::rollup && crash == kOther) continue;
      SCOPED_TRACE(crash);
      const int posts = TakenFor(hook, crash, GetParam().refused);
      EXPECT_GE(posts, 1) << "never announced";
      EXPECT_LE(posts, allowed[crash]) << "announced twice, outside the named windows";
    }
    // A later pass has nothing more to post.
    const std::size_t before = fault::PostCount(hook.record);
    logs += Recover(ws, {layout.a, layout.b, layout.c}, hook);
    EXPECT_EQ(fault::PostCount(hook.record), before) << "a further pass posted again";
    // Nothing left to count, no claim; no roll-up due left in any outbox. (A killed run's lease
    // file may be left: once over, it holds nothing back.)
    EXPECT_EQ(RecordsLeft(ws), std::vector<std::string>{});
    for (const Machine& machine : {layout.a, layout.b, layout.c}) {
      EXPECT_EQ(EntriesIn(machine), 0u) << "left in " << machine.outbox;
    }
    if (result.total_part_count() != failures_before) {
      std::cerr << "---- killed (" << fault::Describe(point) << ")\n"
                << testutil::Clip(killed.err) << logs << "---- share\n"
                << testing::PrintToString(ShareFiles(ws)) << "\n";
      for (const std::string& body : bodies) std::cerr << "post: " << body << "\n";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, GroupKillPointsTest,
    ::testing::Values(KillScenario{"TheLead", Stage::lead},
                      KillScenario{"ACountedCrash", Stage::counted},
                      KillScenario{"TheRollUp", Stage::rollup},
                      KillScenario{"TheLeadMeetingABusyWebhook", Stage::lead, "series:500,200", 0},
                      KillScenario{"TheRollUpMeetingABusyWebhook", Stage::rollup,
                                   "series:200,500,200", 1}),
    [](const ::testing::TestParamInfo<KillScenario>& row) { return row.param.name; });

}  // namespace

namespace {

// ---- Files on the share that no run of the program writes ----

class GroupShareTest : public ::testing::Test {
 protected:
  // The signature's folder of the stand-in tool's call stack for this webhook, as a first run
  // made it in a workspace of its own.
  std::string SignatureOf(const receiver::Server& hook) {
    Workspace scratch;
    fault::MakeCrash(scratch, kLead);
    const auto run = CrashRun(scratch, MachineIn(scratch, "a"), hook, kLead);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    for (const auto& folder : stdfs::directory_iterator(Groups(scratch))) {
      return folder.path().filename().string();
    }
    ADD_FAILURE() << "the run made no signature's folder\n" << run.err;
    return "";
  }

  // The decoded texts of the messages recorded after the first `skip`.
  std::vector<std::string> TextsAfter(const receiver::Server& hook, std::size_t skip) {
    std::vector<std::string> texts = receiver::MessageTexts(hook.record);
    texts.erase(texts.begin(),
                texts.begin() + static_cast<std::ptrdiff_t>(std::min(skip, texts.size())));
    return texts;
  }

  receiver::Receivers receivers_;
};

// A record's file text as the program writes one, with any field values.
std::string RecordText(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text = "crashreport-group-record 1\n";
  for (const auto& [name, value] : fields) {
    text += name + " " + std::to_string(value.size()) + "\n" + value + "\n";
  }
  return text + "end\n";
}

// Records too large, unreadable, or full of markup and control characters: each is still a
// crash, counted once in the one roll-up; nothing of what they hold reaches the channel as markup.
TEST_F(GroupShareTest, CraftedRecordsAreCountedOnceAndShownEscaped) {
  receiver::Server hook = receivers_.Start("ok");
  Workspace ws;
  const Machine a = MachineIn(ws, "a"), b = MachineIn(ws, "b");
  fault::MakeCrash(ws, kLead);
  fault::MakeCrash(ws, kCounted);
  ASSERT_EQ(CrashRun(ws, a, hook, kLead).exit_code, 0);
  const auto counted = CrashRun(ws, b, hook, kCounted);
  ASSERT_NE(counted.out.find("; not posted"), std::string::npos) << counted.err;
  ASSERT_EQ(RecordsLeft(ws).size(), 1u);
  const std::string dir = Groups(ws) + "/" + RecordsLeft(ws)[0].substr(0, 16);

  const std::string hostile = "<!channel> <@U0ABC> *b* _i_ ~s~ `c` &amp; \x01\x1b[31m\t|>";
  testutil::WriteFile(dir + "/w00000001.r-0000000000000big",
                      RecordText({{"user", std::string(5000, 'u')},
                                  {"host", "big"},
                                  {"build", "1"},
                                  {"link", "file:/x"},
                                  {"crash", "CrashBig"}}));
  testutil::WriteFile(dir + "/w00000001.r-000000000000junk",
                      std::string("no record at all\n\0\xff\xfe", 20));
  testutil::WriteFile(dir + "/w00000001.r-0000000000markup",
                      RecordText({{"user", "user " + hostile},
                                  {"host", "host " + hostile},
                                  {"build", "build " + hostile},
                                  {"link", "http://127.0.0.1/x|<!here>"},
                                  {"crash", "CrashMarkup " + hostile}}));

  const std::size_t skip = fault::PostCount(hook.record);
  const std::string logs = Recover(ws, {a, b}, hook);
  const std::vector<std::string> texts = TextsAfter(hook, skip);
  ASSERT_EQ(texts.size(), 1u) << logs;
  const std::string& text = texts[0];
  SCOPED_TRACE(text);
  EXPECT_TRUE(text.starts_with("4 more crashes with this call stack")) << logs;
  EXPECT_NE(text.find(kCounted), std::string::npos);
  EXPECT_EQ(text.find("CrashBig"), std::string::npos) << "a record too large was read";
  for (const std::string_view markup : {"<!channel>", "<@U0ABC>", "<!here>"}) {
    EXPECT_EQ(text.find(markup), std::string::npos) << "shown as it is: " << markup;
  }
  // Control characters reach the webhook escaped, as in any message: the body is JSON whose only
  // raw control characters are its own layout.
  const std::string body = BodiesAfter(hook, skip).at(0);
  for (const char c : body) {
    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t')
        << "a raw control character " << static_cast<int>(c) << " in the body";
  }
  EXPECT_NE(body.find("\\u001b"), std::string::npos) << body;
  EXPECT_NE(text.find("&lt;!channel&gt;"), std::string::npos) << "the user is not shown escaped";
  EXPECT_EQ(RecordsLeft(ws), std::vector<std::string>{});
}

// A lead dated ahead of the share's clock by more than the longest window is stale: the next
// crash opens a new window and is posted in full. One ahead by less keeps its window open.
TEST_F(GroupShareTest, ALeadFromTheFutureIsStaleBeyondTheLongestWindow) {
  receiver::Server hook = receivers_.Start("ok");
  struct Case {
    std::chrono::minutes ahead;
    bool posted_in_full;
  };
  for (const Case& c :
       {Case{std::chrono::minutes(7 * 60), true}, Case{std::chrono::minutes(5 * 60), false}}) {
    SCOPED_TRACE("a lead " + std::to_string(c.ahead.count()) + " min ahead");
    Workspace ws;
    const Machine a = MachineIn(ws, "a"), b = MachineIn(ws, "b");
    fault::MakeCrash(ws, kLead);
    fault::MakeCrash(ws, kCounted);
    ASSERT_EQ(CrashRun(ws, a, hook, kLead).exit_code, 0);
    SetBack(ws, {".lead", ".start"}, -c.ahead);
    const std::size_t skip = fault::PostCount(hook.record);
    const auto next = CrashRun(ws, b, hook, kCounted);
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(fault::PostsFor(hook.record, kCounted, skip), c.posted_in_full ? 1 : 0) << next.err;
    EXPECT_EQ(next.out.find("; not posted") != std::string::npos, !c.posted_in_full) << next.err;
    if (c.posted_in_full) {
      const std::vector<std::string> texts = TextsAfter(hook, skip);
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_NE(texts[0].find("Later crashes with this call stack are counted and posted "
                              "together."),
                std::string::npos)
          << "the new window's lead is not posted as a window's first crash";
    }
  }
}

// Grouping state that cannot be used safely or at all (a link where a folder or a lead should
// be, a file where a folder should be, a lead that cannot be read): the run posts its message as
// it does with grouping off, keeps no roll-up due, and writes nothing through a link.
TEST_F(GroupShareTest, AGroupsFolderOrSignatureFolderThatIsNoFolderIsRefused) {
  if (harness::ProgramIsWindows()) GTEST_SKIP() << "links on the share are made natively";
  receiver::Server hook = receivers_.Start("ok");
  const std::string signature = SignatureOf(hook);
  ASSERT_FALSE(signature.empty());
  enum class Kind {
    groups_link,
    signature_link,
    signature_file,
    groups_file,
    lead_garbage,
    lead_link
  };
  for (const Kind kind : {Kind::groups_link, Kind::signature_link, Kind::signature_file,
                          Kind::groups_file, Kind::lead_garbage, Kind::lead_link}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Workspace ws;
    const Machine a = MachineIn(ws, "a");
    fault::MakeCrash(ws, kLead);
    const std::string elsewhere = ws.root / "elsewhere";
    harness::MakeDirs(elsewhere);
    switch (kind) {
      case Kind::groups_link:
        stdfs::create_directory_symlink(elsewhere, Groups(ws));
        break;
      case Kind::signature_link:
        harness::MakeDirs(Groups(ws));
        stdfs::create_directory_symlink(elsewhere, Groups(ws) + "/" + signature);
        break;
      case Kind::signature_file:
        testutil::WriteFile(Groups(ws) + "/" + signature, "not a folder\n");
        break;
      case Kind::groups_file:
        testutil::WriteFile(Groups(ws), "not a folder\n");
        break;
      case Kind::lead_garbage:
        testutil::WriteFile(Groups(ws) + "/" + signature + "/w00000001.lead", "no lead\n");
        break;
      case Kind::lead_link:
        testutil::WriteFile(elsewhere + "/lead", "crashreport-group-lead 1\n");
        harness::MakeDirs(Groups(ws) + "/" + signature);
        stdfs::create_symlink(elsewhere + "/lead",
                              Groups(ws) + "/" + signature + "/w00000001.lead");
        break;
    }
    const std::size_t skip = fault::PostCount(hook.record);
    const auto run = CrashRun(ws, a, hook, kLead);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.find("not posted"), std::string::npos) << run.err;
    const std::vector<std::string> texts = TextsAfter(hook, skip);
    ASSERT_EQ(texts.size(), 1u) << run.err;
    EXPECT_NE(texts[0].find(kLead), std::string::npos);
    EXPECT_EQ(texts[0].find("Later crashes"), std::string::npos) << "posted as grouped";
    if (kind != Kind::lead_link) {
      EXPECT_TRUE(stdfs::is_empty(elsewhere)) << "written through a link";
    }
    EXPECT_EQ(EntriesIn(a), 0u) << "a roll-up due kept for a group that was refused";
    fault::ExpectWhole(ws.root / ("Crashes/" + kLead), fault::FiledAt(ws, kLead));
  }
}

// A run that died holding a claim: its records wait while its lease lasts, and are taken over
// and posted once, by another machine, once it is over.
TEST_F(GroupShareTest, ADeadRunsClaimIsTakenOverOnceItsLeaseIsOver) {
  receiver::Server hook = receivers_.Start("ok");
  Workspace ws;
  const Machine a = MachineIn(ws, "a"), b = MachineIn(ws, "b");
  fault::MakeCrash(ws, kLead);
  fault::MakeCrash(ws, kCounted);
  ASSERT_EQ(CrashRun(ws, a, hook, kLead).exit_code, 0);
  ASSERT_EQ(CrashRun(ws, b, hook, kCounted).exit_code, 0);
  ASSERT_EQ(RecordsLeft(ws).size(), 1u);
  const std::string record = Groups(ws) + "/" + RecordsLeft(ws)[0];
  const std::string dir = record.substr(0, record.rfind('/'));
  // The claim and the lease of a run that has gone.
  stdfs::rename(record, record + ".c-00000000deadbeef");
  testutil::WriteFile(dir + "/lease-00000000deadbeef", "lease\n");
  SetBack(ws, {".lead", ".start"}, std::chrono::minutes(11));

  const std::size_t skip = fault::PostCount(hook.record);
  for (const Machine& m : {a, b}) {
    harness::RunProgram(ws, {"--send-outbox", "--now"}, GroupEnv(m, hook));
  }
  EXPECT_EQ(fault::PostCount(hook.record), skip) << "posted while the lease lasts";
  EXPECT_EQ(RecordsLeft(ws).size(), 1u);

  stdfs::last_write_time(dir + "/lease-00000000deadbeef",
                         stdfs::file_time_type::clock::now() - std::chrono::minutes(11));
  const std::string logs = Recover(ws, {a, b}, hook);
  EXPECT_EQ(fault::PostsFor(hook.record, kCounted, skip), 1) << logs;
  EXPECT_EQ(fault::PostCount(hook.record), skip + 1) << logs;
  EXPECT_EQ(RecordsLeft(ws), std::vector<std::string>{}) << logs;
}

// ---- Passes racing ----

// Every machine of a window runs --send-outbox at once once it is over: one roll-up is posted,
// with every count, whatever the order in which the passes claim the records.
TEST(GroupRaceTest, PassesAtOnceRaceForOneRollUp) {
  receiver::Receivers receivers;
  receiver::Server hook = receivers.Start("ok");
  constexpr int kCountedRuns = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Workspace ws;
    std::vector<Machine> machines = {MachineIn(ws, "lead")};
    fault::MakeCrash(ws, kLead);
    ASSERT_EQ(CrashRun(ws, machines[0], hook, kLead).exit_code, 0);
    std::vector<std::string> crashes;
    for (int i = 0; i < kCountedRuns; ++i) {
      crashes.push_back("CrashRacing" + std::string(1, static_cast<char>('A' + i)));
      fault::MakeCrash(ws, crashes.back());
      machines.push_back(MachineIn(ws, crashes.back()));
      const auto run = CrashRun(ws, machines.back(), hook, crashes.back());
      ASSERT_NE(run.out.find("; not posted"), std::string::npos) << run.err;
    }
    SetBack(ws, {".lead", ".start"}, std::chrono::minutes(11));
    const std::size_t skip = fault::PostCount(hook.record);
    std::vector<std::future<harness::ProcessResult>> passes;
    for (const Machine& machine : machines) {
      passes.push_back(std::async(std::launch::async, [&, machine] {
        return harness::RunProgram(ws, {"--send-outbox", "--now"}, GroupEnv(machine, hook));
      }));
    }
    std::string logs;
    for (auto& pass : passes) logs += "----\n" + testutil::Clip(pass.get().err);
    logs += Recover(ws, machines, hook);
    EXPECT_EQ(fault::PostCount(hook.record), skip + 1) << "not one roll-up\n" << logs;
    for (const std::string& crash : crashes) {
      EXPECT_EQ(fault::PostsFor(hook.record, crash, skip), 1) << crash << "\n" << logs;
    }
    EXPECT_EQ(RecordsLeft(ws), std::vector<std::string>{}) << logs;
  }
}

// ---- Clocks ----

// Machines whose clocks are hours apart: one lead for the window, the others counted, and the
// roll-up posted once the window is over by the share's clock.
TEST(GroupClockTest, OneLeadWhateverTheMachinesClocks) {
  if (const std::string why = fault::WhyNoFaketime(); !why.empty()) GTEST_SKIP() << why;
  receiver::Receivers receivers;
  receiver::Server hook = receivers.Start("ok");
  Workspace ws;
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"CrashClockAhead", "+2h"}, {"CrashClockBehind", "-2h"}, {"CrashClockRight", "+0"}};
  std::vector<Machine> machines;
  int leads = 0;
  for (const auto& [crash, offset] : runs) {
    fault::MakeCrash(ws, crash);
    machines.push_back(MachineIn(ws, crash));
    const auto run = harness::RunProgramWrapped(fault::ClockWrapper(offset), ws,
                                                {ProgramPath(ws.root / ("Crashes/" + crash))},
                                                GroupEnv(machines.back(), hook, fault::ClockEnv()));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (run.out.find("; not posted") == std::string::npos) ++leads;
  }
  EXPECT_EQ(leads, 1);
  EXPECT_EQ(fault::PostCount(hook.record), 1u);
  const std::string logs = Recover(ws, machines, hook);
  for (const auto& [crash, offset] : runs) {
    EXPECT_EQ(fault::PostsFor(hook.record, crash), 1) << crash << "\n" << logs;
  }
  const std::vector<std::string> texts = receiver::MessageTexts(hook.record);
  ASSERT_EQ(texts.size(), 2u) << logs;
  EXPECT_TRUE(texts[1].starts_with("2 more crashes with this call stack")) << texts[1];
}

}  // namespace
