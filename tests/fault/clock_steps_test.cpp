// A second run whose clock is 2 h ahead of the first's, or 2 h behind, while the first is in the
// middle of its copy (slowed at each flush and each file, as on a slow share) or in the middle of
// an exchange with a webhook that is slow to answer: nothing is taken from the live run. Its copy
// is published whole, its staging folder is not removed under it, and the message it is sending is
// not sent by the other run too.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault_injection.h"
#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

using harness::ProgramPath;
using harness::Workspace;
using namespace std::chrono_literals;

constexpr const char* kHookPath = "/services/T0FAULT/B0FAULT/fault-clock-tok";

enum class Moment { copy, own_exchange, kept_exchange };

struct Case {
  std::string name;
  Moment moment;
  std::string offset;  // the second run's clock, from the system's
};

void PrintTo(const Case& row, std::ostream* os) { *os << row.name; }

// Waits up to `limit` for `done`, checking every 50 ms.
template <typename Done>
bool WaitFor(Done done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class ClockStepsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (const std::string why = fault::WhyNoFaketime(); !why.empty()) GTEST_SKIP() << why;
    if (GetParam().moment == Moment::copy) {
      if (const std::string why = fault::WhyNoStrace(); !why.empty()) GTEST_SKIP() << why;
      if (harness::ProgramIsWindows()) {
        GTEST_SKIP() << "the copy is slowed natively only: under Wine the program makes its "
                        "fsync calls itself, but strace -f on it also traces and slows the Wine "
                        "start-up that comes with it (the Wine server and the services it starts, "
                        "which flush the registry), and the live run did not reach its copy "
                        "within a minute";
      }
    }
  }

  harness::EnvChanges Env(const receiver::Server& hook, harness::EnvChanges env = {}) {
    env.emplace_back("CRASHREPORT_DEFAULT_WEBHOOK_URL", hook.base + kHookPath);
    return env;
  }

  Workspace ws_;
  receiver::Receivers receivers_;
};

TEST_P(ClockStepsTest, NothingIsTakenFromTheLiveRun) {
  const Case& row = GetParam();
  harness::MakeDirs(ws_.repository);
  const std::string live = "CrashLive";
  const std::string stepped = "CrashStepped";
  const std::string kept = "CrashKeptLive";
  fault::MakeCrash(ws_, live, row.moment == Moment::copy ? 8 : 2);
  fault::MakeCrash(ws_, stepped);
  if (row.moment == Moment::kept_exchange) fault::WriteKeptMessage(ws_, kept, 0);

  // The live run's webhook: quick while the copy is the slow part, else slow to answer. The
  // stepped run's webhook answers at once, so that it ends while the live run still works.
  receiver::Server slow_hook = receivers_.Start(row.moment == Moment::copy ? "ok" : "delay:6");
  receiver::Server quick_hook = receivers_.Start("ok");
  std::vector<std::string> wrapper;
  harness::EnvChanges live_env;
  if (row.moment == Moment::copy) {
    wrapper = fault::SlowShareWrapper(700ms);
    live_env = fault::TracedEnv();
  }
  auto first = std::async(std::launch::async, [&] {
    return harness::RunProgramWrapped(wrapper, ws_, {ProgramPath(ws_.root / ("Crashes/" + live))},
                                      Env(slow_hook, live_env), std::chrono::seconds(180));
  });

  // The moment: the live run's staging folder holds a file, or its request has reached the
  // webhook (which records a request as it comes, then waits).
  const std::string user_folder = ws_.repository + "/jdoe";
  std::string staging;
  const bool reached = WaitFor(
      [&] {
        switch (row.moment) {
          case Moment::copy: {
            const std::vector<std::string> left = fault::StagingLeft(user_folder);
            for (const std::string& name : left) {
              if (name.ends_with(".lock")) continue;
              if (!testutil::Tree(user_folder + "/" + name).empty()) staging = name;
            }
            return !staging.empty();
          }
          case Moment::own_exchange:
            return fault::PostsFor(slow_hook.record, live) > 0;
          case Moment::kept_exchange:
            return fault::PostsFor(slow_hook.record, kept) > 0;
        }
        return false;
      },
      60s);
  ASSERT_TRUE(reached) << "the live run never reached the moment\n"
                       << testutil::Clip(first.get().err);

  // The stepped run, to its end.
  const auto started = std::chrono::system_clock::now();
  const auto second = harness::RunProgramWrapped(fault::ClockWrapper(row.offset), ws_,
                                                 {ProgramPath(ws_.root / ("Crashes/" + stepped))},
                                                 Env(quick_hook, fault::ClockEnv()));
  const std::optional<std::chrono::minutes> offset = fault::ClockOffset(second.err, started);
  ASSERT_TRUE(offset.has_value()) << second.err;
  if (std::chrono::abs(*offset) < 90min) {
    GTEST_SKIP() << "faketime did not reach the program's clock (its log is " << offset->count()
                 << " min from the system's)";
  }
  EXPECT_EQ(second.exit_code, 0) << second.err;
  const bool live_still_running = first.wait_for(0s) != std::future_status::ready;
  EXPECT_TRUE(live_still_running) << "the live run ended before the stepped run did: the case "
                                     "shows nothing; slow the live run more";
  if (row.moment == Moment::copy && live_still_running) {
    EXPECT_TRUE(harness::Exists(user_folder + "/" + staging))
        << "the stepped run removed the live run's staging folder " << staging << "\n"
        << second.err;
  }

  const harness::ProcessResult live_run = first.get();
  EXPECT_EQ(live_run.exit_code, 0) << live_run.err;
  EXPECT_TRUE(testutil::HasLogLine(
      live_run.err, "filed the crash folder at " + ProgramPath(fault::FiledAt(ws_, live))))
      << live_run.err;
  fault::ExpectWhole(ws_.root / ("Crashes/" + live), fault::FiledAt(ws_, live));
  fault::ExpectWhole(ws_.root / ("Crashes/" + stepped), fault::FiledAt(ws_, stepped));
  std::vector<std::string> crashes = {live, stepped};
  if (row.moment == Moment::kept_exchange) crashes.push_back(kept);
  for (const std::string& crash : crashes) {
    EXPECT_EQ(fault::PostsFor(slow_hook.record, crash) + fault::PostsFor(quick_hook.record, crash),
              1)
        << crash << " was not posted exactly once\n---- live run\n"
        << testutil::Clip(live_run.err) << "---- stepped run\n"
        << testutil::Clip(second.err);
  }
  EXPECT_EQ(fault::StagingLeft(user_folder), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ClockStepsTest,
    ::testing::Values(Case{"CopyAndAClockAhead", Moment::copy, "+2h"},
                      Case{"CopyAndAClockBehind", Moment::copy, "-2h"},
                      Case{"OwnExchangeAndAClockAhead", Moment::own_exchange, "+2h"},
                      Case{"OwnExchangeAndAClockBehind", Moment::own_exchange, "-2h"},
                      Case{"KeptExchangeAndAClockAhead", Moment::kept_exchange, "+2h"},
                      Case{"KeptExchangeAndAClockBehind", Moment::kept_exchange, "-2h"}),
    [](const ::testing::TestParamInfo<Case>& row) { return row.param.name; });

}  // namespace
