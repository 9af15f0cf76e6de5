// Two runs, then five, started together on one outbox that holds kept messages, against a
// webhook that takes a moment to answer: each kept message and each run's own is sent exactly
// once, and the outbox is empty afterwards.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "harness.h"
#include "receiver.h"

namespace {

using harness::ProgramPath;
using harness::Workspace;

constexpr const char* kHookPath = "/services/T0FAULT/B0FAULT/fault-once-tok";
constexpr int kKept = 8;

class RunsAtOnceTest : public ::testing::TestWithParam<int> {};

TEST_P(RunsAtOnceTest, EachEntryIsSentExactlyOnce) {
  const int runs = GetParam();
  Workspace ws;
  harness::MakeDirs(ws.repository);
  receiver::Receivers receivers;
  receiver::Server hook = receivers.Start("delay:0.3");
  std::vector<std::string> kept;
  for (int i = 0; i < kKept; ++i) {
    kept.push_back("CrashWaiting" + std::string(1, static_cast<char>('A' + i)));
    fault::WriteKeptMessage(ws, kept.back(), i);
  }
  std::vector<std::string> own;
  for (int i = 0; i < runs; ++i) {
    own.push_back("CrashTogether" + std::string(1, static_cast<char>('A' + i)));
    fault::MakeCrash(ws, own.back());
  }

  std::vector<std::future<harness::ProcessResult>> started;
  for (const std::string& crash : own) {
    started.push_back(std::async(std::launch::async, [&, crash] {
      return harness::RunProgram(ws, {ProgramPath(ws.root / ("Crashes/" + crash))},
                                 {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook.base + kHookPath}},
                                 std::chrono::seconds(180));
    }));
  }
  std::string logs;
  for (auto& run : started) {
    const harness::ProcessResult result = run.get();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    logs += "----\n" + result.err;
  }

  for (const std::string& crash : own) {
    EXPECT_EQ(fault::PostsFor(hook.record, crash), 1) << crash << "\n" << logs;
    fault::ExpectWhole(ws.root / ("Crashes/" + crash), fault::FiledAt(ws, crash));
  }
  for (const std::string& crash : kept) {
    EXPECT_EQ(fault::PostsFor(hook.record, crash), 1) << crash << "\n" << logs;
  }
  EXPECT_EQ(fault::OutboxFiles(ws), std::vector<std::string>{}) << logs;
  EXPECT_EQ(fault::StagingLeft(ws.repository + "/jdoe"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Runs, RunsAtOnceTest, ::testing::Values(2, 5),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return std::to_string(row.param) + "Runs";
                         });

}  // namespace
