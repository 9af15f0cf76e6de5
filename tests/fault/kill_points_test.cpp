// The program killed at each file-system step that matters, then a later run with the webhook up:
// nothing announced or kept is lost, nothing is posted twice except in the one window the README
// allows, and nothing is left behind that the README does not allow.
//
// The kill points come from the system calls the program actually makes: each scenario is traced
// once with strace, and the calls that change the repository or the outbox (and each HTTP
// request) are chosen from that trace; then for each one the scenario is run again from the start
// with strace killing the program as it enters that call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fault_injection.h"
#include "files.h"
#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

using harness::ProgramPath;
using harness::Workspace;

constexpr const char* kHookPath = "/services/T0FAULT/B0FAULT/fault-kill-tok";
// The crash of the run that is killed, the crash of the later run that recovers, the crashes whose
// messages wait in the outbox, and the crash whose filing waits there.
const std::string kOwn = "CrashOwn";
const std::string kLater = "CrashLater";
const std::vector<std::string> kKeptMessages = {"CrashKeptA", "CrashKeptB", "CrashKeptC"};
const std::string kKeptFiling = "CrashKeptFiling";
// Enough kill points to reach every kind of step, few enough for the suite to fit CI.
constexpr std::size_t kMaxKillPoints = 40;

enum class From { start, own_publish, own_request };

struct Scenario {
  std::string name;
  bool webhook_up;     // in the run that is killed
  bool kept_messages;  // the outbox holds messages of earlier runs
  bool kept_filing;    // the outbox holds a filing of an earlier run
  From from;           // where the kill points start
  // The folder below Crashes/ that holds the killed run's crash folder ("" or ending in '/').
  std::string own_parent = "";
  bool tool_fails = false;  // the diagnostics tool ends with status 3 in the killed run
  // What every message for the killed run's crash carries, whichever run posts it; "" for no check.
  std::string own_text = "";
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

class KillPointsTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    if (harness::ProgramIsWindows()) {
      GTEST_SKIP() << "strace counts the system calls of one Linux process; the Windows "
                      "program's file work goes through Wine's server, another process, so a "
                      "count in the program does not name a step of its work";
    }
    if (const std::string why = fault::WhyNoStrace(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = fault::WhyNoFaketime(); !why.empty()) GTEST_SKIP() << why;
  }

  std::string Url(const receiver::Server& hook) const { return hook.base + kHookPath; }

  // The killed run's crash folder.
  std::string OwnDir(const Workspace& ws) const {
    return ws.root / ("Crashes/" + GetParam().own_parent + kOwn);
  }

  // Lays out the scenario in `ws`: the crashes, the repository root, what waits in the outbox.
  void Prepare(const Workspace& ws, const receiver::Server& hook) {
    const Scenario& scenario = GetParam();
    fault::MakeCrash(ws, scenario.own_parent + kOwn);
    fault::MakeCrash(ws, kLater);
    if (scenario.kept_messages) {
      for (std::size_t i = 0; i < kKeptMessages.size(); ++i) {
        fault::WriteKeptMessage(ws, kKeptMessages[i], static_cast<int>(i));
      }
    }
    if (scenario.kept_filing) {
      // An earlier run found the share gone (its mount point a link that leads nowhere), kept
      // its filing and announced it; the share is back since.
      fault::MakeCrash(ws, kKeptFiling);
      std::filesystem::remove(ws.repository);  // made empty by the workspace
      std::filesystem::create_directory_symlink(ws.root / "share-not-mounted", ws.repository);
      const auto earlier =
          harness::RunProgram(ws, {ProgramPath(ws.root / ("Crashes/" + kKeptFiling))},
                              {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", Url(hook)}});
      ASSERT_EQ(fault::OutboxFilesFor(ws, kKeptFiling).size(), 1u)
          << "the earlier run kept no filing:\n"
          << earlier.err;
      std::filesystem::remove(ws.repository);
      // Its backoff has passed: the killed run retries it.
      harness::MakeDue(ws.outbox);
    }
    harness::MakeDirs(ws.repository);
  }

  harness::EnvChanges KilledRunEnv(const receiver::Server& hook) {
    harness::EnvChanges env = fault::TracedEnv();
    const std::string url = GetParam().webhook_up
                                ? Url(hook)
                                : "http://127.0.0.1:" + receivers_.ClosedPort() + kHookPath;
    env.emplace_back("CRASHREPORT_DEFAULT_WEBHOOK_URL", url);
    if (GetParam().tool_fails) env.emplace_back("STANDIN_EXIT", "3");
    return env;
  }

  // A later run, a few minutes later as a user's next crash would be, with the webhook up.
  harness::ProcessResult LaterRun(const Workspace& ws, const receiver::Server& hook,
                                  const std::string& crash) {
    harness::EnvChanges env = fault::ClockEnv();
    env.emplace_back("CRASHREPORT_DEFAULT_WEBHOOK_URL", Url(hook));
    return harness::RunProgramWrapped(fault::ClockWrapper("+3m"), ws,
                                      {ProgramPath(ws.root / ("Crashes/" + crash))}, env);
  }

  // Every message for the killed run's crash recorded after the first `skip` requests carries
  // the scenario's own_text; returns how many there were.
  int ExpectOwnText(const receiver::Server& hook, std::size_t skip) {
    int posts = 0;
    if (GetParam().own_text.empty()) return posts;
    const std::vector<nlohmann::json> requests = receiver::ReadRecords(hook.record);
    for (std::size_t i = skip; i < requests.size(); ++i) {
      const std::string body = requests[i].value("body", std::string());
      if (body.find(kOwn) == std::string::npos) continue;
      ++posts;
      EXPECT_NE(body.find(GetParam().own_text), std::string::npos) << body;
    }
    return posts;
  }

  receiver::Receivers receivers_;
};

TEST_P(KillPointsTest, EveryKillIsRecovered) {
  const Scenario& scenario = GetParam();

  // One webhook for every run; each kill point counts the requests recorded after its start.
  receiver::Server hook = receivers_.Start("ok");

  // The scenario once, traced, to learn where to kill it.
  std::vector<fault::KillPoint> points;
  {
    Workspace ws;
    ASSERT_NO_FATAL_FAILURE(Prepare(ws, hook));
    const std::string trace_file = receivers_.dir() / "learn.trace";
    const auto run = harness::RunProgramWrapped(fault::TraceWrapper(trace_file), ws,
                                                {ProgramPath(OwnDir(ws))}, KilledRunEnv(hook));
    const fault::Trace trace = fault::ReadTrace(trace_file);
    ASSERT_FALSE(trace.calls.empty()) << run.err;
    // Left alone, the run files its crash and announces it as the scenario says.
    if (!scenario.own_text.empty()) {
      EXPECT_EQ(ExpectOwnText(hook, 0), 1) << run.err;
      fault::ExpectWhole(OwnDir(ws), fault::FiledAt(ws, kOwn));
    }
    const std::vector<std::string> roots = {ws.repository, ws.outbox};
    // The kill points are counted in the started process alone: no other may do its work.
    for (const fault::Call& call : trace.calls) {
      if (call.pid != trace.main_pid && !fault::PathsUnder(call, roots).empty() &&
          call.name != "openat" && call.name != "open") {
        ADD_FAILURE() << "a process or thread other than the program's changes its files, "
                         "which per-process kill points cannot reach: "
                      << call.line;
      }
    }
    std::size_t from = 0;
    if (scenario.from == From::own_publish) {
      const std::string dest = fault::FiledAt(ws, kOwn);
      from = fault::FirstWhere(trace, [&](const fault::Call& call) {
        return call.name.starts_with("rename") && call.strings.size() >= 2 &&
               call.strings.back() == dest;
      });
      ASSERT_LT(from, trace.calls.size()) << "the traced run never published " << dest;
      ++from;
    } else if (scenario.from == From::own_request) {
      from = fault::FirstWhere(
          trace, [&](const fault::Call& call) { return fault::SendsRequestWith(call, kOwn); });
      ASSERT_LT(from, trace.calls.size()) << "the traced run never posted its own message";
      ++from;
    }
    points = fault::ChooseKillPoints(trace, roots, from, kMaxKillPoints);
    ASSERT_FALSE(points.empty()) << "no kill point in the trace";
  }

  const ::testing::TestResult& result =
      *::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (const fault::KillPoint& point : points) {
    SCOPED_TRACE("killed at " + fault::Describe(point));
    const int failures_before = result.total_part_count();
    Workspace ws;
    ASSERT_NO_FATAL_FAILURE(Prepare(ws, hook));
    const std::size_t skip = fault::PostCount(hook.record);

    // The run, killed.
    const std::string trace_file = receivers_.dir() / ("kill" + std::to_string(point.index));
    const auto killed = harness::RunProgramWrapped(fault::KillWrapper(point, trace_file), ws,
                                                   {ProgramPath(OwnDir(ws))}, KilledRunEnv(hook));
    const fault::Trace trace = fault::ReadTrace(trace_file);
    EXPECT_TRUE(trace.killed) << "the run was not killed at " << fault::Describe(point)
                              << " (it made other calls than when it was traced)\n"
                              << testutil::Clip(killed.err);
    const std::size_t kill_index = trace.killed ? trace.calls.size() - 1 : trace.calls.size();
    // The run's work must be written ahead before its copy begins.
    const std::size_t copy_starts = fault::FirstWhere(
        trace, [](const fault::Call& call) { return fault::Creates(call, ".partial-"); });
    std::map<std::string, bool> kept_after_kill;
    std::map<std::string, bool> posted_before_kill;
    std::vector<std::string> messages = {kOwn};
    if (scenario.kept_messages) {
      messages.insert(messages.end(), kKeptMessages.begin(), kKeptMessages.end());
    }
    for (const std::string& crash : messages) {
      kept_after_kill[crash] = !fault::OutboxFilesFor(ws, crash).empty();
      posted_before_kill[crash] =
          fault::FirstWhere(trace, [&](const fault::Call& call) {
            return call.finished && call.result > 0 && fault::SendsRequestWith(call, crash);
          }) < kill_index;
    }
    const bool own_published = harness::Exists(fault::FiledAt(ws, kOwn));

    // A later run, with the webhook up.
    const auto later = LaterRun(ws, hook, kLater);
    EXPECT_EQ(later.exit_code, 0) << later.err;

    // (1) Each crash filed whole under its real name; the killed run's own may be absent only
    // when it was killed before its work was written ahead.
    // The run keeps its filing and its message as one entry: once anything of it is kept, or
    // its message was posted, both are due.
    const bool own_due = kill_index >= copy_starts || kept_after_kill[kOwn] || own_published ||
                         posted_before_kill[kOwn];
    if (own_due || harness::Exists(fault::FiledAt(ws, kOwn))) {
      fault::ExpectWhole(OwnDir(ws), fault::FiledAt(ws, kOwn));
    }
    fault::ExpectWhole(ws.root / ("Crashes/" + kLater), fault::FiledAt(ws, kLater));
    if (scenario.kept_filing) {
      fault::ExpectWhole(ws.root / ("Crashes/" + kKeptFiling), fault::FiledAt(ws, kKeptFiling));
      EXPECT_EQ(fault::PostsFor(hook.record, kKeptFiling, skip), 0)
          << "the kept filing's crash was announced again";
    }

    // (2) Every crash announced at least once; twice only when the kill fell between the
    // webhook's acceptance of the message and the removal of its entry.
    for (const std::string& crash : messages) {
      SCOPED_TRACE("the message for " + crash);
      const int posts = fault::PostsFor(hook.record, crash, skip);
      if (crash != kOwn || own_due) {
        EXPECT_GE(posts, 1) << "never announced"
                            << (crash == kOwn ? "; its work was written ahead, so it was due" : "");
      }
      const bool window = posted_before_kill[crash] && kept_after_kill[crash];
      EXPECT_LE(posts, window ? 2 : 1)
          << (window ? "" : "posted twice, and the kill was not between acceptance and removal");
    }
    EXPECT_EQ(fault::PostsFor(hook.record, kLater, skip), 1);
    // The killed run's message is the one it built, whichever run posts it: a later run sends
    // what was written ahead, and never runs the tool again.
    ExpectOwnText(hook, skip);

    // (3) Nothing left that the README does not allow: no staging folder or lock once a later
    // filing ran, no claim, no entry (the webhook was up), nothing set aside as bad, and no
    // temporary file that a later run does not clear.
    EXPECT_EQ(fault::StagingLeft(ws.repository + "/jdoe"), std::vector<std::string>{});
    for (const std::string& name : fault::OutboxFiles(ws)) {
      EXPECT_TRUE(name.ends_with(".tmp")) << name << " is left in the outbox\n" << later.err;
    }
    EXPECT_EQ(fault::BadFiles(ws), std::vector<std::string>{});
    if (!fault::OutboxFiles(ws).empty()) {
      fault::AgeOutboxFiles(ws, ".tmp", std::chrono::hours(48));
      fault::MakeCrash(ws, "CrashLast");
      LaterRun(ws, hook, "CrashLast");
      EXPECT_EQ(fault::OutboxFiles(ws), std::vector<std::string>{})
          << "left in the outbox after a further run, its temporary files made old";
    }
    if (result.total_part_count() != failures_before) {
      std::cerr << "---- killed run (" << fault::Describe(point) << ")\n"
                << testutil::Clip(killed.err) << "---- later run\n"
                << testutil::Clip(later.err);
    }
  }
}

// ---- --send-outbox while the share still refuses the filings ----

// The crashes whose filings wait in the outbox: one whose run kept its filing and its message
// apart (its webhook was down), and one whose run was killed in the middle of its exchange,
// leaving its filing claimed with the message it carries.
const std::string kWaitingApart = "CrashWaitingApart";
const std::string kWaitingWhole = "CrashWaitingWhole";

// How the share refuses the filings while the killed pass runs.
enum class Refusal { root_missing, permission_denied };

struct SendScenario {
  std::string name;
  Refusal refusal;
};

void PrintTo(const SendScenario& scenario, std::ostream* os) { *os << scenario.name; }

// The user the programs run as when the share must deny them permission: nobody.
constexpr unsigned kOtherUser = 65534;

// Gives `path` and everything below it to `uid`.
void GiveTo(const std::string& path, unsigned uid) {
  std::error_code ec;
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    ASSERT_EQ(::lchown(it->path().c_str(), uid, uid), 0) << it->path();
  }
}

// True when the outbox holds the message for `crash` twice: as an entry of its own, and still
// carried by its filing (a pass killed between keeping the message apart and putting the filing
// back alone, the narrow window the README names).
bool MessageKeptTwice(const Workspace& ws, const std::string& crash) {
  bool alone = false;
  bool carried = false;
  for (const std::string& file : fault::OutboxFilesFor(ws, crash)) {
    const std::string text = testutil::ReadFile(ws.outbox + "/" + file);
    const bool filing = text.find("\nkind 6\nfiling\n") != std::string::npos;
    const bool body = text.find("\nbody ") != std::string::npos;
    alone = alone || (!filing && body);
    carried = carried || (filing && body);
  }
  return alone && carried;
}

class SendOutboxKillPointsTest : public ::testing::TestWithParam<SendScenario> {
 protected:
  void SetUp() override {
    if (harness::ProgramIsWindows()) {
      GTEST_SKIP() << "strace counts the system calls of one Linux process; the Windows "
                      "program's file work goes through Wine's server, another process";
    }
    if (const std::string why = fault::WhyNoStrace(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = fault::WhyNoFaketime(); !why.empty()) GTEST_SKIP() << why;
    if (GetParam().refusal == Refusal::permission_denied && ::geteuid() != 0) {
      GTEST_SKIP() << "running the program as another user needs root";
    }
  }

  std::string Url(const receiver::Server& hook) const { return hook.base + kHookPath; }

  // What runs each program: as nobody when the share denies permission.
  std::vector<std::string> As(std::vector<std::string> wrapper) const {
    if (GetParam().refusal == Refusal::permission_denied) {
      wrapper.insert(wrapper.end(),
                     {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    return wrapper;
  }

  // Makes the share refuse the filings, or allow them again.
  void Refuse(const Workspace& ws, bool refuse) {
    if (GetParam().refusal == Refusal::root_missing) {
      if (refuse) {
        std::filesystem::remove_all(ws.repository);
      } else {
        harness::MakeDirs(ws.repository);
        GiveTo(ws.repository, 0);
      }
      return;
    }
    GiveTo(ws.repository, refuse ? 0 : kOtherUser);
  }

  // Lays out the scenario: the crashes, and the outbox as two earlier runs left it while the
  // share refused their filings.
  void Prepare(const Workspace& ws) {
    fault::MakeCrash(ws, kWaitingApart);
    fault::MakeCrash(ws, kWaitingWhole);
    fault::MakeCrash(ws, kLater);
    if (GetParam().refusal == Refusal::permission_denied) GiveTo(ws.root.path(), kOtherUser);
    Refuse(ws, true);
    const std::vector<std::string> no_wrapper;
    // Its webhook down: the filing and the message are kept apart.
    const auto apart = harness::RunProgramWrapped(
        As(no_wrapper), ws, {ProgramPath(ws.root / ("Crashes/" + kWaitingApart))},
        {{"CRASHREPORT_DEFAULT_WEBHOOK_URL",
          "http://127.0.0.1:" + receivers_.ClosedPort() + kHookPath}});
    ASSERT_EQ(fault::OutboxFilesFor(ws, kWaitingApart).size(), 2u) << apart.err;
    // Killed in its exchange with a webhook that never answers: its filing stays claimed, with
    // the message it carries.
    receiver::Server silent = receivers_.Start("hang");
    auto whole = harness::StartProgramWrapped(As(no_wrapper), ws,
                                              {ProgramPath(ws.root / ("Crashes/" + kWaitingWhole))},
                                              {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", Url(silent)}});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fault::PostCount(silent.record) == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    whole->Kill();
    ASSERT_EQ(fault::PostCount(silent.record), 1u) << "the run never reached its exchange";
    ASSERT_TRUE(MessageKeptTwice(ws, kWaitingWhole) ||
                fault::OutboxFilesFor(ws, kWaitingWhole).size() == 1u);
    // Their backoff has passed: the pass retries them.
    harness::MakeDue(ws.outbox);
  }

  receiver::Receivers receivers_;
};

// A scheduled --send-outbox while the share still refuses the kept filings, killed at each step
// that changes the outbox or the repository, or sends a request; then the share allows them, and
// a later run files each whole and announces each crash once (twice only in the windows the
// README names). A message that the pass posts says why its crash is not filed yet.
TEST_P(SendOutboxKillPointsTest, EveryKillIsRecovered) {
  receiver::Server hook = receivers_.Start("ok");
  harness::EnvChanges env = fault::TracedEnv();
  env.emplace_back("CRASHREPORT_DEFAULT_WEBHOOK_URL", Url(hook));

  std::vector<fault::KillPoint> points;
  {
    Workspace ws;
    ASSERT_NO_FATAL_FAILURE(Prepare(ws));
    const std::string trace_file = receivers_.dir() / "learn-send.trace";
    const auto run =
        harness::RunProgramWrapped(As(fault::TraceWrapper(trace_file)), ws, {"--send-outbox"}, env);
    EXPECT_EQ(run.exit_code, 1) << "the filings still wait\n" << run.err;
    const fault::Trace trace = fault::ReadTrace(trace_file);
    ASSERT_FALSE(trace.calls.empty()) << run.err;
    points = fault::ChooseKillPoints(trace, {ws.repository, ws.outbox}, 0, kMaxKillPoints);
    ASSERT_FALSE(points.empty()) << "no kill point in the trace";
  }

  const ::testing::TestResult& result =
      *::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (const fault::KillPoint& point : points) {
    SCOPED_TRACE("killed at " + fault::Describe(point));
    const int failures_before = result.total_part_count();
    Workspace ws;
    ASSERT_NO_FATAL_FAILURE(Prepare(ws));
    const std::size_t skip = fault::PostCount(hook.record);

    const std::string trace_file = receivers_.dir() / ("send" + std::to_string(point.index));
    const auto killed = harness::RunProgramWrapped(As(fault::KillWrapper(point, trace_file)), ws,
                                                   {"--send-outbox"}, env);
    const fault::Trace trace = fault::ReadTrace(trace_file);
    EXPECT_TRUE(trace.killed) << "the pass was not killed at " << fault::Describe(point) << "\n"
                              << testutil::Clip(killed.err);
    const std::size_t kill_index = trace.killed ? trace.calls.size() - 1 : trace.calls.size();
    std::map<std::string, bool> window;
    for (const std::string& crash : {kWaitingApart, kWaitingWhole}) {
      const bool posted =
          fault::FirstWhere(trace, [&](const fault::Call& call) {
            return call.finished && call.result > 0 && fault::SendsRequestWith(call, crash);
          }) < kill_index;
      window[crash] =
          (posted && !fault::OutboxFilesFor(ws, crash).empty()) || MessageKeptTwice(ws, crash);
    }
    // What the killed pass posted says why the crash is not filed yet.
    const std::vector<nlohmann::json> records = receiver::ReadRecords(hook.record);
    for (std::size_t i = skip; i < records.size(); ++i) {
      EXPECT_NE(records[i].value("body", std::string()).find("Not filed yet: "), std::string::npos)
          << records[i].dump();
    }

    Refuse(ws, false);
    harness::EnvChanges later_env = fault::ClockEnv();
    later_env.emplace_back("CRASHREPORT_DEFAULT_WEBHOOK_URL", Url(hook));
    const auto later =
        harness::RunProgramWrapped(As(fault::ClockWrapper("+3m")), ws,
                                   {ProgramPath(ws.root / ("Crashes/" + kLater))}, later_env);
    EXPECT_EQ(later.exit_code, 0) << later.err;

    for (const std::string& crash : {kWaitingApart, kWaitingWhole, kLater}) {
      SCOPED_TRACE(crash);
      fault::ExpectWhole(ws.root / ("Crashes/" + crash), fault::FiledAt(ws, crash));
    }
    EXPECT_EQ(fault::StagingLeft(ws.repository + "/jdoe"), std::vector<std::string>{});
    EXPECT_EQ(fault::BadFiles(ws), std::vector<std::string>{});
    // A message kept twice goes once a run: a further run sends the other, and then nothing is
    // left, its temporary files made old.
    if (!fault::OutboxFiles(ws).empty()) {
      fault::AgeOutboxFiles(ws, ".tmp", std::chrono::hours(48));
      fault::MakeCrash(ws, "CrashLast");
      if (GetParam().refusal == Refusal::permission_denied) {
        GiveTo(ws.root / "Crashes/CrashLast", kOtherUser);
      }
      harness::RunProgramWrapped(As(fault::ClockWrapper("+6m")), ws,
                                 {ProgramPath(ws.root / "Crashes/CrashLast")}, later_env);
      EXPECT_EQ(fault::OutboxFiles(ws), std::vector<std::string>{})
          << "left in the outbox after a further run\n"
          << later.err;
    }
    for (const std::string& crash : {kWaitingApart, kWaitingWhole, kLater}) {
      SCOPED_TRACE(crash);
      const int posts = fault::PostsFor(hook.record, crash, skip);
      EXPECT_GE(posts, 1) << "never announced";
      EXPECT_LE(posts, window[crash] ? 2 : 1)
          << "posted twice, and the kill was in neither window the README names";
    }
    if (result.total_part_count() != failures_before) {
      std::cerr << "---- killed pass (" << fault::Describe(point) << ")\n"
                << testutil::Clip(killed.err) << "---- later run\n"
                << testutil::Clip(later.err);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SendOutboxKillPointsTest,
    ::testing::Values(SendScenario{"SendOutboxWithTheRootMissing", Refusal::root_missing},
                      SendScenario{"SendOutboxWithTheRootDenyingPermission",
                                   Refusal::permission_denied}),
    [](const ::testing::TestParamInfo<SendScenario>& row) { return row.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Scenarios, KillPointsTest,
    ::testing::Values(
        Scenario{"OwnFilingAndMessageAccepted", true, false, false, From::start},
        Scenario{"OwnMessageToAWebhookThatIsDown", false, false, false, From::own_publish},
        Scenario{"LaterRunSendingKeptMessages", true, true, false, From::own_request},
        Scenario{"LaterRunRetryingAKeptFiling", true, false, true, From::own_publish},
        // A crash folder whose path a pattern search would take for a malformed pattern.
        Scenario{"OwnCrashInABracketFolder", true, false, false, From::start, "Game [Dev/", false,
                 "Game!Actor::Tick()"},
        // A tool that fails: the crash is still written ahead, filed and announced, with its
        // note after an empty call stack.
        Scenario{"OwnToolFails", true, false, false, From::start, "", true,
                 "No call stack was found.\\nThe diagnostics tool failed: exit status 3"}),
    [](const ::testing::TestParamInfo<Scenario>& row) { return row.param.name; });

}  // namespace
