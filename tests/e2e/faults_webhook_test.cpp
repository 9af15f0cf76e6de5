// End-to-end tests of the built program against a webhook that misbehaves: it closes the
// connection mid-answer, trickles its headers, never answers, loops on redirects, sends an
// enormous header or a status line that is not HTTP, or refuses the message. Every run must end
// by itself with the documented status and a clear line on standard error, after the crash has
// been filed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "param_name.h"
#include "receiver.h"

namespace {

namespace fs = std::filesystem;
using harness::ProgramPath;
using harness::RunProgram;
using harness::Workspace;
using receiver::ReadRecords;
using testutil::Clip;
using testutil::OutcomeLine;

constexpr const char* kWebhookToken = "faults-webhook-token";
const std::string kWebhookPath = std::string("/services/T0FAULTS/B0FAULTS/") + kWebhookToken;

// The limit on the exchange for every run here. A fault that only the limit ends must end soon
// after it; one that ends by itself must not take much longer either. The bound is generous: it
// checks that the run ends, not how fast.
constexpr int kLimitSeconds = 2;
constexpr auto kBound = std::chrono::seconds(kLimitSeconds + 10);
// The harness kills a run that takes longer than this: a hang fails the test instead of
// holding it up.
constexpr auto kKillAfter = std::chrono::seconds(kLimitSeconds + 30);

struct Fault {
  const char* name = "";
  std::string mode = {};     // the webhook stand-in's mode
  bool closed_port = false;  // no stand-in: the URL names a loopback port where nothing listens
  int exit_code = 0;
  // The line of standard error that tells the outcome, as a regular expression in which BASE
  // stands for the receiver's "http://127.0.0.1:PORT"; "" when there is none (the start-up log
  // line alone). The first is the libcurl transport's, the second WinHTTP's ("" when the same).
  std::string outcome = {};
  std::string windows_outcome = {};
  std::string response_line = {};  // the response line on standard output (a regex); "" when none
  std::size_t requests = 1;        // requests the receiver records
  bool resent = false;             // the later requests send the POST again (else GETs after a 302)
  bool stalls = false;             // only the time limit ends it
  // Why the row cannot be checked with the Windows program under Wine; nullptr when it can.
  const char* not_under_wine = nullptr;
};

std::string Expand(const std::string& pattern, const std::string& base) {
  return std::regex_replace(pattern, std::regex("BASE"), testutil::RegexEscape(base));
}

// Every printed row, as gtest shows a failing one.
std::ostream& operator<<(std::ostream& out, const Fault& fault) { return out << fault.name; }

const std::string kPanic = R"(panic: Post "BASE": )";

const Fault kFaults[] = {
    {.name = "closes the connection in the middle of the header block",
     .mode = "close-mid-headers",
     .exit_code = 2,
     .outcome = kPanic + "the server closed the connection before the end of the response headers",
     .windows_outcome = kPanic + ".+"},
    // A whole header block is a response: the body that never comes is not waited for, and
    // the run ends as for any 200.
    {.name = "closes the connection in the middle of the body",
     .mode = "close-mid-body",
     .exit_code = 0,
     .outcome = "message delivered to the default webhook: 200 OK",
     .response_line =
         R"(&\{200 OK 200 HTTP/1\.1 1 1 map\[Content-Length:\[100\]\] \{body\} 100 \[\] false )"
         R"(false map\[\] \{request\} <nil>\})"},
    {.name = "sends its headers one byte every half second",
     .mode = "slow-headers",
     .exit_code = 2,
     .outcome = kPanic + R"(Operation timed out after \d+ milliseconds with 0 bytes received)",
     .windows_outcome = kPanic + ".+",
     .stalls = true},
    {.name = "never answers",
     .mode = "hang",
     .exit_code = 2,
     .outcome = kPanic + R"(Operation timed out after \d+ milliseconds with 0 bytes received)",
     .windows_outcome = kPanic + ".+",
     .stalls = true},
    {.name = "redirects to itself for ever",
     .mode = "loop",
     .exit_code = 2,
     .outcome = kPanic + "stopped after 10 redirects",
     .requests = 10,
     .resent = true},
    {.name = "sends a header line of 2 MiB",
     .mode = "huge-header",
     .exit_code = 2,
     .outcome = kPanic + R"(Out of memory \(or a response header larger than libcurl accepts\))",
     .windows_outcome = kPanic + ".+",
     .not_under_wine = "Wine's WinHTTP cuts every header line to about 1460 bytes before the "
                       "program sees it, and ignores the header size limit"},
    {.name = "sends a status line that is not HTTP",
     .mode = "bad-status",
     .exit_code = 2,
     .outcome = kPanic + R"(Received HTTP/0\.9 when not allowed)",
     .windows_outcome = kPanic + "The server returned an invalid or unrecognized response"},
    {.name = "answers 400",
     .mode = "status:400",
     .exit_code = 1,
     .outcome = "message dropped: the default webhook refused it: 400 Bad Request invalid_payload",
     .response_line = R"(&\{400 Bad Request 400 HTTP/1\.1 1 1 map\[Content-Length:\[15\] )"
                      R"(Content-Type:\[text/plain; charset=utf-8\] Date:\[[^\]]+\] )"
                      R"(Server:\[webhook-stand-in\]\] \{body\} 15 \[\] false false map\[\] )"
                      R"(\{request\} <nil>\})"},
    {.name = "answers 429",
     .mode = "status:429",
     .exit_code = 1,
     .outcome = "message kept in the outbox; a later run will send it: the default webhook "
                "answered 429 Too Many Requests rate_limited",
     .response_line = R"(&\{429 Too Many Requests 429 HTTP/1\.1 1 1 map\[Content-Length:\[12\] )"
                      R"(Content-Type:\[text/plain; charset=utf-8\] Date:\[[^\]]+\] )"
                      R"(Server:\[webhook-stand-in\]\] \{body\} 12 \[\] false false map\[\] )"
                      R"(\{request\} <nil>\})",
     // Sent again after the 1 s that a busy answer without Retry-After asks for; a second wait
     // would pass the limit.
     .requests = 2,
     .resent = true},
    {.name = "answers 503",
     .mode = "status:503",
     .exit_code = 1,
     .outcome = "message kept in the outbox; a later run will send it: the default webhook "
                "answered 503 Service Unavailable service_unavailable",
     .response_line = R"(&\{503 Service Unavailable 503 HTTP/1\.1 1 1 map\[Content-Length:\[19\] )"
                      R"(Content-Type:\[text/plain; charset=utf-8\] Date:\[[^\]]+\] )"
                      R"(Server:\[webhook-stand-in\]\] \{body\} 19 \[\] false false map\[\] )"
                      R"(\{request\} <nil>\})",
     // Sent again after the 1 s that a busy answer without Retry-After asks for; a second wait
     // would pass the limit.
     .requests = 2,
     .resent = true},
    // A long body with line breaks stays on one log line, cut at 200 bytes.
    {.name = "answers 503 with a long body of two lines",
     .mode = "status:503:" + std::string(150, 'a') + "\n" + std::string(150, 'b'),
     .exit_code = 1,
     .outcome = "message kept in the outbox; a later run will send it: the default webhook "
                "answered 503 Service Unavailable " +
                std::string(150, 'a') + " " + std::string(49, 'b'),
     .response_line = R"(&\{503 Service Unavailable 503 HTTP/1\.1 1 1 map\[Content-Length:\[301\] )"
                      R"(.*\] \{body\} 301 \[\] false false map\[\] \{request\} <nil>\})",
     // Sent again after the 1 s that a busy answer without Retry-After asks for; a second wait
     // would pass the limit.
     .requests = 2,
     .resent = true},
    {.name = "is not there, the connection is refused",
     .closed_port = true,
     .exit_code = 2,
     .outcome = kPanic + R"(Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: )"
                         R"(Couldn't connect to server)",
     .windows_outcome = kPanic + ".+",
     .requests = 0},
};

class WebhookFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(WebhookFaults, EndsWithItsStatusAndAClearText) {
  const Fault& fault = GetParam();
  if (harness::ProgramIsWindows() && fault.not_under_wine != nullptr) {
    GTEST_SKIP() << fault.not_under_wine;
  }
  receiver::Receivers receivers;
  receiver::Receiver webhook;
  if (fault.closed_port) {
    webhook.base = "http://127.0.0.1:" + receivers.ClosedPort();
  } else {
    webhook = receivers.Start(fault.mode);
  }
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");

  const auto start = std::chrono::steady_clock::now();
  const auto result =
      RunProgram(ws, {ProgramPath(ws.crash_dir)},
                 {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", webhook.base + kWebhookPath},
                  {"CRASHREPORT_HTTP_TIMEOUT_SECONDS", std::to_string(kLimitSeconds)}},
                 kKillAfter);
  const auto took = std::chrono::steady_clock::now() - start;

  // It ended by itself, in bounded time; a fault that only the limit ends took the limit.
  if (result.timed_out) {
    FAIL() << "killed after " << kKillAfter.count() << " s\n" << Clip(result.err);
  }
  EXPECT_LT(took, kBound);
  if (fault.stalls) {
    EXPECT_GE(took, std::chrono::seconds(kLimitSeconds));
  }

  // The documented status and outcome line; nothing from the sanitizers of a checked build.
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << Clip(result.err);
  EXPECT_EQ(result.exit_code, fault.exit_code) << Clip(result.err);
  const std::string& outcome = harness::ProgramIsWindows() && !fault.windows_outcome.empty()
                                   ? fault.windows_outcome
                                   : fault.outcome;
  EXPECT_TRUE(std::regex_match(OutcomeLine(result.err), std::regex(Expand(outcome, webhook.base))))
      << "outcome line: " << Clip(OutcomeLine(result.err)) << "\nstandard error:\n"
      << Clip(result.err);
  if (fault.exit_code == 2) {
    // A fatal stop: the panic text, a blank line, then the trace.
    EXPECT_NE(result.err.find("\n\nstage delivery [running]:\n"), std::string::npos)
        << Clip(result.err);
  } else {
    EXPECT_EQ(result.err.find("panic"), std::string::npos) << Clip(result.err);
    // Any other outcome is a log line of its own.
    if (!fault.outcome.empty()) {
      EXPECT_TRUE(testutil::HasLogLine(result.err, OutcomeLine(result.err))) << Clip(result.err);
    }
  }

  // Neither the webhook's path nor its token shows anywhere in the run's output.
  for (const std::string* text : {&result.out, &result.err}) {
    EXPECT_EQ(text->find(kWebhookToken), std::string::npos) << Clip(*text);
    EXPECT_EQ(text->find("/services"), std::string::npos) << Clip(*text);
  }

  // The response line, the last on standard output, only when there was a response.
  EXPECT_TRUE(!result.out.empty() && result.out.back() == '\n') << Clip(result.out);
  const std::string out = result.out.substr(0, result.out.size() - 1);
  const std::string last_line = out.substr(out.rfind('\n') + 1);
  if (fault.response_line.empty()) {
    EXPECT_EQ(result.out.find("&{"), std::string::npos) << Clip(result.out);
    EXPECT_EQ(last_line, "{ 0}");  // the crash summary: no report, the default build version
  } else {
    EXPECT_TRUE(std::regex_match(last_line, std::regex(fault.response_line))) << Clip(last_line);
  }

  // The crash was filed before the exchange went wrong: the copy is there, and was written
  // before the receiver recorded the message.
  const std::string copy = ws.repository + "/jdoe/C1/Game.log";
  EXPECT_EQ(harness::ReadFile(copy), "the game's log\n") << Clip(result.err);
  const auto records = ReadRecords(webhook.record);
  EXPECT_EQ(records.size(), fault.requests);
  if (records.empty() || !harness::Exists(copy)) return;
  EXPECT_LE(fs::last_write_time(copy), fs::last_write_time(webhook.record));
  EXPECT_EQ(records[0].at("method"), "POST");
  EXPECT_EQ(records[0].at("target"), kWebhookPath);
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i].at("method"), fault.resent ? "POST" : "GET");
  }
}

INSTANTIATE_TEST_SUITE_P(Each, WebhookFaults, ::testing::ValuesIn(kFaults), testutil::RowName());

}  // namespace
