// A webhook that answers the POST with a 303 has taken the message, whatever becomes of the GET
// that follows: the run and every later pass, hours and days apart, post it once. A run killed
// during that GET (after the webhook took the POST, before the entry left the outbox) leaves it
// to a later run, which posts it once more: the window between the webhook's acceptance and the
// entry's removal that the README names, and no other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_injection.h"
#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

using harness::ProgramPath;
using harness::Workspace;

const std::string kCrash = "CrashSeeOther";

class SeeOtherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = fault::WhyNoFaketime(); !why.empty()) GTEST_SKIP() << why;
  }

  // Passes of --send-outbox later on, with the clock hours and then days ahead, so that any
  // backoff would have passed.
  void LaterPasses(const Workspace& ws, const harness::EnvChanges& webhook) {
    for (const char* offset : {"+1h", "+7h", "+15d"}) {
      SCOPED_TRACE(offset);
      harness::EnvChanges env = fault::ClockEnv();
      env.insert(env.end(), webhook.begin(), webhook.end());
      const auto pass =
          harness::RunProgramWrapped(fault::ClockWrapper(offset), ws, {"--send-outbox"}, env);
      EXPECT_EQ(pass.exit_code, 0) << testutil::Clip(pass.err);
    }
  }

  receiver::Receivers receivers_;
};

TEST_F(SeeOtherTest, PostedOnceWhateverTheGetAfterItMeets) {
  receiver::Server hook = receivers_.Start("ok");
  const std::string closed = "http://127.0.0.1:" + receivers_.ClosedPort() + "/gone";
  for (const std::string& to :
       {std::string("/status/404"), std::string("/status/503"), closed, std::string("/hang")}) {
    SCOPED_TRACE(to);
    Workspace ws;
    harness::MakeDirs(ws.repository);
    fault::MakeCrash(ws, kCrash);
    const std::size_t before = fault::PostCount(hook.record);
    const harness::EnvChanges webhook = {
        {"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook.base + "/redirect/303?to=" + to},
        {"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "3"}};
    const auto run =
        harness::RunProgram(ws, {ProgramPath(ws.root / ("Crashes/" + kCrash))}, webhook);
    EXPECT_EQ(run.exit_code, 0) << testutil::Clip(run.err);
    EXPECT_TRUE(fault::OutboxFiles(ws).empty());
    LaterPasses(ws, webhook);
    EXPECT_EQ(fault::PostsFor(hook.record, kCrash, before), 1);
  }
}

TEST_F(SeeOtherTest, KilledDuringTheGetIsPostedOnceMoreAndNoMore) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "strace counts the system calls of one Linux process; under Wine the "
                    "program's connections are not its own calls";
  }
  if (const std::string why = fault::WhyNoStrace(); !why.empty()) GTEST_SKIP() << why;
  receiver::Server hook = receivers_.Start("ok");
  Workspace ws;
  harness::MakeDirs(ws.repository);
  fault::MakeCrash(ws, kCrash);
  // The POST is the run's first connection, the GET to a port nothing listens on its second.
  const harness::EnvChanges webhook = {
      {"CRASHREPORT_DEFAULT_WEBHOOK_URL",
       hook.base + "/redirect/303?to=http://127.0.0.1:" + receivers_.ClosedPort() + "/gone"}};
  harness::EnvChanges env = fault::TracedEnv();
  env.insert(env.end(), webhook.begin(), webhook.end());
  const std::vector<std::string> kill = {
      "strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=connect:signal=KILL:when=2"};
  const auto killed =
      harness::RunProgramWrapped(kill, ws, {ProgramPath(ws.root / ("Crashes/" + kCrash))}, env);
  EXPECT_NE(killed.exit_code, 0) << testutil::Clip(killed.err);
  ASSERT_EQ(fault::PostsFor(hook.record, kCrash), 1) << testutil::Clip(killed.err);
  // Filed whole before the message went; the message, taken by the webhook, still in the outbox.
  fault::ExpectWhole(ws.root / ("Crashes/" + kCrash), fault::FiledAt(ws, kCrash));
  EXPECT_EQ(fault::OutboxFilesFor(ws, kCrash).size(), 1u);

  LaterPasses(ws, webhook);
  EXPECT_EQ(fault::PostsFor(hook.record, kCrash), 2);
  EXPECT_TRUE(fault::OutboxFiles(ws).empty());
}

}  // namespace
