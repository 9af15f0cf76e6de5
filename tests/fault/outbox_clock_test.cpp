// What the outbox keeps through an outage of days and through clock steps, with the built program
// run under faketime: `--send-outbox` every 15 minutes for 80 hours against a webhook that answers
// 404 or cannot be reached and a share that stays missing, then the crash arrives whole once they
// are back; and a crash kept by a clock 15 days or a year off, or sent by one, that is neither
// dropped nor held back past its backoff. Over http: a clock a year off would fail a
// certificate's dates.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

using harness::ProgramPath;
using harness::Workspace;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kHookPath = "/services/T0FAULT/B0OUTAGE/fault-outage-tok";

// A faketime offset of `seconds` from the system's clock: "+900s", "-1296000s".
std::string Offset(long long seconds) {
  return (seconds < 0 ? "-" : "+") + std::to_string(seconds < 0 ? -seconds : seconds) + "s";
}

class OutboxClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = fault::WhyNoFaketime(); !why.empty()) GTEST_SKIP() << why;
    // The share's root, missing until the share comes back.
    root_ = ws_.root / "share/CrashReportRepository";
  }

  // The environment of a run: the webhook at `url`, the share's root, and faketime's needs.
  harness::EnvChanges Env(const std::string& url) const {
    harness::EnvChanges env = fault::ClockEnv();
    env.emplace_back("CRASHREPORT_DEFAULT_WEBHOOK_URL", url);
    env.emplace_back("CRASHREPORT_REPOSITORY_ROOT", ProgramPath(root_));
    return env;
  }

  // Runs the program with its clock `seconds` from the system's. A clock that faketime did not
  // reach (off by less than half the offset, for an offset of a day or more) skips the test.
  harness::ProcessResult RunAt(long long seconds, const std::vector<std::string>& args,
                               const std::string& url) {
    const auto started = std::chrono::system_clock::now();
    harness::ProcessResult result = harness::RunProgramWrapped(
        fault::ClockWrapper(Offset(seconds)), ws_, args, Env(url), std::chrono::seconds(120));
    if (std::abs(seconds) >= 24 * 3600) {
      const std::optional<std::chrono::minutes> offset = fault::ClockOffset(result.err, started);
      if (!offset || std::abs(offset->count()) * 60 * 2 < std::abs(seconds)) {
        skipped_ = "faketime did not reach the program's clock:\n" + testutil::Clip(result.err);
      }
    }
    return result;
  }

  // The crash folder `name`, run at a clock `seconds` off, with the webhook at `url` and the
  // share missing: its filing and its message are kept.
  void KeepCrash(const std::string& name, long long seconds, const std::string& url) {
    crash_ = fault::MakeCrash(ws_, name);
    const harness::ProcessResult kept = RunAt(seconds, {ProgramPath(crash_)}, url);
    log_ += kept.err;
    if (!skipped_.empty()) return;
    ASSERT_FALSE(kept.timed_out);
    EXPECT_TRUE(
        testutil::HasLogLine(kept.err, "filing kept in the outbox; a later run will retry it"))
        << kept.err;
    EXPECT_TRUE(testutil::HasLogLineStarting(
        kept.err, "message kept in the outbox; a later run will send it: "))
        << kept.err;
    ASSERT_EQ(fault::OutboxFilesFor(ws_, name).size(), 2u) << kept.err;
  }

  // The share is back and the webhook answers: one pass at a clock `seconds` off files the crash
  // and posts it, once, and leaves nothing.
  void ExpectDeliveredBy(const std::string& name, long long seconds) {
    harness::MakeDirs(root_);
    receiver::Server hook = receivers_.Start("ok");
    const harness::ProcessResult pass = RunAt(seconds, {"--send-outbox"}, hook.base + kHookPath);
    log_ += pass.err;
    if (!skipped_.empty()) return;
    EXPECT_EQ(pass.exit_code, 0) << pass.err;
    EXPECT_EQ(fault::PostsFor(hook.record, name), 1) << pass.err;
    fault::ExpectWhole(crash_, root_ + "/jdoe/" + name);
    EXPECT_EQ(fault::OutboxFilesFor(ws_, name), std::vector<std::string>{}) << pass.err;
    EXPECT_EQ(fault::BadFiles(ws_), std::vector<std::string>{});
  }

  // The test's runs never dropped anything.
  void ExpectNothingDropped() const {
    EXPECT_EQ(log_.find("outbox: dropped"), std::string::npos) << testutil::Clip(log_);
  }

  Workspace ws_;
  receiver::Receivers receivers_;
  std::string root_;
  std::string crash_;
  std::string log_;      // every run's standard error
  std::string skipped_;  // why the test cannot show anything here
};

// ---- An outage of days ----

struct Outage {
  std::string name;
  std::string mode;  // the webhook stand-in's; "" for a port that refuses connections
};

void PrintTo(const Outage& row, std::ostream* os) { *os << row.name; }

class OutageTest : public OutboxClockTest, public ::testing::WithParamInterface<Outage> {};

// A long weekend's outage: a pass every 15 minutes for 80 hours. The message and the filing
// stay, tried 20 times and more, and arrive once the webhook and the share are back.
TEST_P(OutageTest, EightyHoursOfPassesKeepEverything) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "each run of the Windows program under faketime starts Wine afresh, about "
                    "20 s here, so the 320 passes would take near two hours; the time seen "
                    "waiting is counted by the same code that the clock-step cases run under Wine";
  }
  const Outage& row = GetParam();
  std::optional<receiver::Server> hook;
  std::string url = "http://127.0.0.1:" + receivers_.ClosedPort() + kHookPath;
  if (!row.mode.empty()) {
    hook = receivers_.Start(row.mode);
    url = hook->base + kHookPath;
  }
  const std::string name = "CrashOutage";
  KeepCrash(name, 0, url);
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;

  constexpr long long kPass = 15 * 60;
  constexpr long long kPasses = 80 * 4;
  for (long long i = 1; i <= kPasses; ++i) {
    const harness::ProcessResult pass = RunAt(i * kPass, {"--send-outbox"}, url);
    log_ += pass.err;
    ASSERT_FALSE(pass.timed_out) << "pass " << i;
    ASSERT_EQ(pass.exit_code, 1) << "pass " << i << "\n" << pass.err;
    ASSERT_EQ(fault::OutboxFilesFor(ws_, name).size(), 2u) << "pass " << i << "\n" << pass.err;
  }
  ExpectNothingDropped();

  // Both still wait, each tried 20 times or more, seen waiting for the 80 hours.
  const harness::ProcessResult listing = RunAt(kPasses * kPass, {"--outbox", "--json"}, url);
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  const json document = json::parse(listing.out);
  ASSERT_EQ(document.at("entries").size(), 2u) << listing.out;
  for (const json& entry : document.at("entries")) {
    SCOPED_TRACE(entry.dump());
    EXPECT_EQ(entry.at("state"), "waiting");
    EXPECT_GE(entry.at("tries").get<int>(), 20);
    // The passes' clocks also ran on while the test ran.
    EXPECT_NEAR(entry.at("age_seconds").get<double>(), 80 * 3600, 1800);
  }

  ExpectDeliveredBy(name, (kPasses + 1) * kPass);
  ExpectNothingDropped();
}

INSTANTIATE_TEST_SUITE_P(OutboxOutages, OutageTest,
                         ::testing::Values(Outage{"WebhookAnswers404", "status:404"},
                                           Outage{"WebhookUnreachable", ""}),
                         [](const ::testing::TestParamInfo<Outage>& row) {
                           return row.param.name;
                         });

// ---- Clock steps ----

constexpr long long kDay = 24 * 3600;

struct Step {
  std::string name;
  long long kept_at;                   // the clock of the run that kept the crash
  std::vector<long long> down_passes;  // passes while the webhook and the share are still gone
  long long delivered_at;              // the pass once they are back
};

void PrintTo(const Step& row, std::ostream* os) { *os << row.name; }

class OutboxClockStepTest : public OutboxClockTest, public ::testing::WithParamInterface<Step> {};

TEST_P(OutboxClockStepTest, NothingIsDroppedOrHeldBack) {
  const Step& row = GetParam();
  const std::string url = "http://127.0.0.1:" + receivers_.ClosedPort() + kHookPath;
  const std::string name = "CrashStep";
  KeepCrash(name, row.kept_at, url);
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  for (const long long at : row.down_passes) {
    SCOPED_TRACE(Offset(at));
    const harness::ProcessResult pass = RunAt(at, {"--send-outbox"}, url);
    log_ += pass.err;
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    EXPECT_EQ(pass.exit_code, 1) << pass.err;
    EXPECT_EQ(fault::OutboxFilesFor(ws_, name).size(), 2u) << pass.err;
  }
  ExpectDeliveredBy(name, row.delivered_at);
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ExpectNothingDropped();
}

INSTANTIATE_TEST_SUITE_P(
    OutboxSteps, OutboxClockStepTest,
    ::testing::Values(
        // Kept by a clock behind: the first pass with the clock right counts 6 h at most, and
        // tries it (2 min of backoff after).
        Step{"KeptFifteenDaysBehind", -15 * kDay, {0}, 180},
        Step{"KeptAYearBehind", -365 * kDay, {0}, 180},
        // One pass ahead, with everything back: all of it goes.
        Step{"OnePassFifteenDaysAhead", 0, {}, 15 * kDay},
        Step{"OnePassAYearAhead", 0, {}, 365 * kDay},
        // Passes ahead while it is all gone (tried twice: 4 min of backoff after), then the clock
        // is right again: held for no longer than that backoff from the first pass that sees it.
        Step{"PassesFifteenDaysAheadThenRight", 0, {15 * kDay, 15 * kDay + 900, 0}, 300},
        Step{"PassesAYearAheadThenRight", 0, {365 * kDay, 365 * kDay + 900, 0}, 300},
        // Kept and tried by a clock ahead: with the clock right, the backoff of that try (1 min)
        // counts from the first pass that sees it, not from the future.
        Step{"KeptFifteenDaysAheadThenRight", 15 * kDay, {0}, 120},
        Step{"KeptAYearAheadThenRight", 365 * kDay, {0}, 120}),
    [](const ::testing::TestParamInfo<Step>& row) { return row.param.name; });

}  // namespace
