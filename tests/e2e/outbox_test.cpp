// End-to-end tests of delivery that loses nothing: resends within a run, and the outbox that
// later runs send, against webhook stand-ins that are busy, rate-limited or down.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

namespace stdfs = std::filesystem;
using harness::MakeDue;
using harness::ProgramPath;
using harness::RunProgram;
using harness::Workspace;
using nlohmann::json;
using receiver::ReadRecords;
using testutil::HasLogLine;
using testutil::HasLogLineStarting;

// The last piece of a webhook path is its secret.
constexpr const char* kPath = "/services/T0OUTBOX/B0OUTBOX/outbox-SECRET-tok";

// Makes a crash folder `name` beside the workspace's own, holding a log file.
std::string MakeCrash(const Workspace& ws, const std::string& name) {
  const std::string dir = ws.root / ("Crashes/" + name);
  harness::WriteFile(dir + "/Game.log", "log of " + name);
  return dir;
}

// The entry files waiting in the outbox (claimed ones included), by name.
std::vector<std::string> OutboxFiles(const Workspace& ws) {
  std::vector<std::string> names;
  if (!stdfs::exists(ws.outbox)) return names;
  for (const auto& entry : stdfs::directory_iterator(ws.outbox)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// How often each crash folder's message was answered with `status`, by the folder's name as the
// message's link ends in it.
std::map<std::string, int> Answered(const std::string& record,
                                    const std::vector<std::string>& crashes, int status) {
  std::map<std::string, int> count;
  for (const json& request : ReadRecords(record)) {
    if (request.contains("answer") && request["answer"] != status) continue;
    const std::string body = request["body"];
    for (const std::string& crash : crashes) {
      if (body.find("/" + crash + "\"") != std::string::npos ||
          body.find("/" + crash + ">") != std::string::npos ||
          body.find("/" + crash + "|") != std::string::npos) {
        ++count[crash];
      }
    }
  }
  return count;
}

// The log lines of the runs that mention `crash`, for a failure's message.
std::string RunsOf(const std::string& log, const std::string& crash) {
  std::set<std::string> ids;
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    std::istringstream words(line);
    std::string stamp;
    std::string id;
    if (line.find(crash) != std::string::npos && words >> stamp >> id) ids.insert(id);
  }
  std::string out;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string stamp;
    std::string id;
    if ((words >> stamp >> id && ids.count(id)) || line.find(crash) != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// How long an entry has been seen waiting, as of when (a stamp): the fields of format 3.
struct Seen {
  std::chrono::seconds waited;
  std::string at;
};

// An outbox entry in the outbox's file format, written as a later run finds it: of format 1, or
// of format 3 when `seen` is given.
std::string EntryText(const std::string& made, int tries, const std::string& crash,
                      const std::string& body, const std::optional<Seen>& seen = std::nullopt) {
  std::string text = seen ? "crashreport-outbox 3\n" : "crashreport-outbox 1\n";
  const auto field = [&](const std::string& name, const std::string& value) {
    text += name + " " + std::to_string(value.size()) + "\n" + value + "\n";
  };
  field("kind", "message");
  field("made", made);
  field("tries", std::to_string(tries));
  field("crash", crash);
  if (seen) {
    field("seen", seen->at);
    field("waited", std::to_string(seen->waited.count()));
  }
  field("webhook", "default");
  field("body", body);
  return text + "end\n";
}

using harness::Stamp;

class OutboxTest : public ::testing::Test {
 protected:
  harness::EnvChanges Webhook(const std::string& url) {
    return {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", url}};
  }
  // The default webhook at `url`, and the repository root `root`.
  harness::EnvChanges WebhookAndRoot(const std::string& url, const std::string& root) {
    return {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", url},
            {"CRASHREPORT_REPOSITORY_ROOT", ProgramPath(root)}};
  }
  // A webhook URL whose port refuses every connection.
  std::string RefusingUrl() {
    if (refusing_.empty()) refusing_ = "http://127.0.0.1:" + receivers_.ClosedPort() + kPath;
    return refusing_;
  }

  Workspace ws_;
  receiver::Receivers receivers_;
  std::string refusing_;
};

TEST_F(OutboxTest, BusyAnswerIsSentAgainAfterRetryAfter) {
  receiver::Server hook = receivers_.Start("series:429+1,200");
  const auto result = RunProgram(ws_, {ProgramPath(ws_.crash_dir)}, Webhook(hook.base + kPath));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::vector<json> requests = ReadRecords(hook.record);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"], requests[1]["body"]);
  EXPECT_EQ(Answered(hook.record, {"C1"}, 200)["C1"], 1);
  EXPECT_TRUE(
      HasLogLine(result.err, "webhook answered 429 Too Many Requests; sending again in 1 s"))
      << result.err;
  // Both answers are shown, the busy one first.
  EXPECT_NE(result.out.find("&{429 Too Many Requests 429"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("&{200 OK 200"), std::string::npos) << result.out;
  EXPECT_TRUE(OutboxFiles(ws_).empty());
}

TEST_F(OutboxTest, BusyToTheEndIsKeptAndAnUnreachableWebhookIsTriedThreeTimes) {
  struct Row {
    std::string name;
    std::string mode;  // "" for a webhook that refuses connections
    int exit_code;
    std::size_t requests;
  } rows[] = {
      {"429 three times", "series:429", 1, 3},
      {"503 three times", "series:503", 1, 3},
      {"connection refused", "", 2, 0},
      // The webhook answered in the run, so the status is 1, not 2: the 429 counts.
      {"429, then no connection at all", "series:429+1+exit", 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Workspace ws;
    std::optional<receiver::Server> hook;
    if (!row.mode.empty()) hook = receivers_.Start(row.mode);
    const std::string url = hook ? hook->base + kPath : RefusingUrl();
    const auto started = std::chrono::steady_clock::now();
    const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, Webhook(url));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
    // "panic:" only when the webhook never answered.
    EXPECT_EQ(result.err.find("panic:") != std::string::npos, row.exit_code == 2) << result.err;
    if (hook) {
      EXPECT_EQ(ReadRecords(hook->record).size(), row.requests);
    }
    // Waits of 1 s and then 1 s (busy, no Retry-After) or 2 s (unreachable) between the sends.
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_TRUE(
        HasLogLineStarting(result.err, "message kept in the outbox; a later run will send it: "))
        << result.err;
    ASSERT_EQ(OutboxFiles(ws).size(), 1u);
    for (const std::string& name : OutboxFiles(ws)) {
      const std::string text = harness::ReadFile(ws.outbox + "/" + name);
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
      EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    }
  }
}

TEST_F(OutboxTest, RefusalThatWillNotPassIsNotKept) {
  for (const std::string mode : {"status:400", "status:422", "redirect:307"}) {
    SCOPED_TRACE(mode);
    Workspace ws;
    receiver::Server hook = receivers_.Start(mode);
    const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, Webhook(hook.base + kPath));
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(ReadRecords(hook.record).size(), 1u);
    EXPECT_TRUE(OutboxFiles(ws).empty());
    EXPECT_FALSE(
        HasLogLineStarting(result.err, "message kept in the outbox; a later run will send it: "));
  }
}

// The webhook refuses connections for ten runs, then comes back: the next run delivers its own
// message and the ten kept ones, each exactly once, and no kept file ever held the token.
TEST_F(OutboxTest, OutageThenEveryMessageArrivesOnce) {
  std::vector<std::string> crashes;
  for (int i = 0; i < 10; ++i) {
    crashes.push_back("Crash-Windows-0A0" + std::to_string(i));
    const auto result =
        RunProgram(ws_, {ProgramPath(MakeCrash(ws_, crashes.back()))}, Webhook(RefusingUrl()));
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_TRUE(
        HasLogLineStarting(result.err, "message kept in the outbox; a later run will send it: "))
        << result.err;
    for (const std::string& name : OutboxFiles(ws_)) {
      const std::string text = harness::ReadFile(ws_.outbox + "/" + name);
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << name;
      EXPECT_EQ(text.find("/services"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(OutboxFiles(ws_).size(), 10u);

  receiver::Server hook = receivers_.Start("ok");
  MakeDue(ws_.outbox);
  crashes.push_back("Crash-Windows-0B00");
  const auto result =
      RunProgram(ws_, {ProgramPath(MakeCrash(ws_, crashes.back()))}, Webhook(hook.base + kPath));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::map<std::string, int> arrived = Answered(hook.record, crashes, 200);
  for (const std::string& crash : crashes) {
    EXPECT_EQ(arrived.count(crash) ? arrived.at(crash) : 0, 1) << crash;
  }
  EXPECT_EQ(ReadRecords(hook.record).size(), crashes.size());
  EXPECT_TRUE(OutboxFiles(ws_).empty());
  // The run's own answer alone is on standard output; the kept ones are logged.
  EXPECT_EQ(result.out.find("&{200 OK"), result.out.rfind("&{200 OK")) << result.out;
  EXPECT_TRUE(HasLogLine(result.err, "outbox: delivered the message for Crash-Windows-0A00"))
      << result.err;
}

// Fifty runs start together against a webhook that takes about one message a second; runs go
// on, as later crashes would, until the outbox is empty. Every message arrives exactly once.
TEST_F(OutboxTest, CrashStormLosesNothingAndSendsNothingTwice) {
  receiver::Server hook = receivers_.Start("rate:1:3");
  const harness::EnvChanges env = Webhook(hook.base + kPath);
  constexpr int kStorm = 50;
  std::vector<std::string> storm;
  for (int i = 0; i < kStorm; ++i) {
    storm.push_back("Crash-Windows-5" + std::to_string(1000 + i));
    MakeCrash(ws_, storm.back());
  }
  std::vector<std::future<harness::ProcessResult>> runs;
  for (const std::string& crash : storm) {
    runs.push_back(std::async(std::launch::async, [&, crash] {
      return RunProgram(ws_, {ProgramPath(ws_.root / ("Crashes/" + crash))}, env,
                        std::chrono::seconds(300));
    }));
  }
  for (auto& run : runs) {
    const harness::ProcessResult result = run.get();
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.err;
  }

  std::vector<std::string> later;
  for (int i = 0; i < 20 && !OutboxFiles(ws_).empty(); ++i) {
    MakeDue(ws_.outbox);
    later.push_back("Crash-Windows-6" + std::to_string(1000 + i));
    const auto result = RunProgram(ws_, {ProgramPath(MakeCrash(ws_, later.back()))}, env,
                                   std::chrono::seconds(300));
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.err;
  }
  EXPECT_TRUE(OutboxFiles(ws_).empty()) << "the outbox still holds messages after 20 runs";

  const std::map<std::string, int> arrived = Answered(hook.record, storm, 200);
  std::ifstream log_file(ws_.log_file);
  const std::string log((std::istreambuf_iterator<char>(log_file)), {});
  for (const std::string& crash : storm) {
    EXPECT_EQ(arrived.count(crash) ? arrived.at(crash) : 0, 1) << crash << "\n"
                                                               << RunsOf(log, crash);
  }
}

TEST_F(OutboxTest, BadEntriesAreSetAsideAndTheOthersStillSent) {
  harness::MakeDirs(ws_.outbox);
  const std::string old = Stamp(std::chrono::system_clock::now() - std::chrono::hours(1));
  const std::string whole = EntryText(old, 1, "Crash-Windows-0C01",
                                      R"({"text":"kept file:/repo/jdoe/Crash-Windows-0C01|"})");
  const std::map<std::string, std::string> bad = {
      {"20000101T000000.001Z-00000000000000a1.entry", whole.substr(0, whole.size() / 2)},
      {"20000101T000000.002Z-00000000000000a2.entry", ""},
      {"20000101T000000.003Z-00000000000000a3.entry", "garbage\n\x01\x02"},
  };
  // Written by a newer version: left where it is, for that version.
  const std::string newer = "20000101T000000.004Z-00000000000000a4.entry";
  const std::string newer_text = "crashreport-outbox 9\nkind 7\nmessage\n";
  harness::WriteFile(ws_.outbox + "/" + newer, newer_text);
  for (const auto& [name, text] : bad) harness::WriteFile(ws_.outbox + "/" + name, text);
  harness::WriteFile(ws_.outbox + "/" + old + "-00000000000000b1.entry", whole);

  receiver::Server hook = receivers_.Start("ok");
  const auto result = RunProgram(ws_, {ProgramPath(ws_.crash_dir)}, Webhook(hook.base + kPath));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::map<std::string, int> arrived =
      Answered(hook.record, {"C1", "Crash-Windows-0C01"}, 200);
  EXPECT_EQ(arrived.count("C1") ? arrived.at("C1") : 0, 1);
  EXPECT_EQ(arrived.count("Crash-Windows-0C01") ? arrived.at("Crash-Windows-0C01") : 0, 1);
  for (const auto& [name, text] : bad) {
    EXPECT_TRUE(harness::Exists(ws_.outbox + "/bad/" + name)) << name;
    EXPECT_NE(result.err.find(name), std::string::npos) << result.err;
  }
  EXPECT_FALSE(harness::Exists(ws_.outbox + "/bad/" + newer));
  EXPECT_EQ(harness::ReadFile(ws_.outbox + "/" + newer), newer_text);
  EXPECT_TRUE(HasLogLine(result.err, "outbox: " + newer +
                                         " is left for a newer version of crashreport: format "
                                         "version 9 is newer than 4"))
      << result.err;
  EXPECT_EQ(OutboxFiles(ws_), std::vector<std::string>{newer});
}

// The bound of 14 days counts the time an entry was seen waiting, not the time since it was
// made; the count of tries is no bound.
TEST_F(OutboxTest, BoundsDropOnlyWhatWaitedTooLong) {
  harness::MakeDirs(ws_.outbox);
  const auto now = std::chrono::system_clock::now();
  const auto body = [](const std::string& crash) {
    return R"({"text":"file:/repo/jdoe/)" + crash + R"(|"})";
  };
  const auto path = [&](std::chrono::system_clock::time_point made, const std::string& id) {
    return ws_.outbox + "/" + Stamp(made) + "-" + id + ".entry";
  };
  // Seen waiting for 14 days less an hour, last seen two hours ago: over the bound now.
  const auto old = now - std::chrono::hours(24 * 20);
  harness::WriteFile(
      path(old, "00000000000000d1"),
      EntryText(Stamp(old), 40, "Crash-Windows-0D01", body("Crash-Windows-0D01"),
                Seen{std::chrono::hours(24 * 14 - 1), Stamp(now - std::chrono::hours(2))}));
  // Tried 20 times and more.
  const auto recent = now - std::chrono::hours(2);
  harness::WriteFile(
      path(recent, "00000000000000d2"),
      EntryText(Stamp(recent), 20, "Crash-Windows-0D02", body("Crash-Windows-0D02")));
  // Made 15 days ago by the clock, never seen waiting since (a clock that was behind).
  const auto behind = now - std::chrono::hours(24 * 15);
  harness::WriteFile(path(behind, "00000000000000d3"),
                     EntryText(Stamp(behind), 1, "Crash-Windows-0D03", body("Crash-Windows-0D03")));
  // Seen waiting for 14 days less 7 hours, last seen a month ago: 6 h of that month count.
  harness::WriteFile(
      path(behind, "00000000000000d4"),
      EntryText(Stamp(behind), 3, "Crash-Windows-0D04", body("Crash-Windows-0D04"),
                Seen{std::chrono::hours(24 * 14 - 7), Stamp(now - std::chrono::hours(24 * 30))}));

  receiver::Server hook = receivers_.Start("ok");
  const auto result = RunProgram(ws_, {ProgramPath(ws_.crash_dir)}, Webhook(hook.base + kPath));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> crashes = {"Crash-Windows-0D01", "Crash-Windows-0D02",
                                            "Crash-Windows-0D03", "Crash-Windows-0D04"};
  const std::map<std::string, int> arrived = Answered(hook.record, crashes, 200);
  EXPECT_EQ(arrived.count("Crash-Windows-0D01"), 0u);
  for (const std::string& crash : {crashes[1], crashes[2], crashes[3]}) {
    EXPECT_EQ(arrived.count(crash) ? arrived.at(crash) : 0, 1) << crash << "\n" << result.err;
  }
  EXPECT_TRUE(HasLogLine(result.err, "outbox: dropped the message for Crash-Windows-0D01 (" +
                                         Stamp(old) +
                                         "-00000000000000d1.entry): seen waiting for more than 14 "
                                         "days (made " +
                                         Stamp(old) + ", tried 40 times)"))
      << result.err;
  // Nothing else was dropped.
  const std::size_t first = result.err.find("outbox: dropped ");
  EXPECT_EQ(result.err.find("outbox: dropped ", first + 1), std::string::npos) << result.err;
  EXPECT_TRUE(OutboxFiles(ws_).empty());
}

TEST_F(OutboxTest, MoreThanFiveHundredEntriesDropTheOldest) {
  harness::MakeDirs(ws_.outbox);
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 502; ++i) {
    const std::string crash = "Crash-Windows-E" + std::to_string(1000 + i);
    const auto made = now - std::chrono::minutes(600 - i);
    char name[32];
    std::snprintf(name, sizeof name, "%016x", 0xe000 + i);
    harness::WriteFile(
        ws_.outbox + "/" + Stamp(made) + "-" + name + ".entry",
        EntryText(Stamp(made), 1, crash, R"({"text":"file:/repo/jdoe/)" + crash + R"(|"})"));
  }
  // A webhook that is down: nothing is sent, and the bound alone decides what stays.
  const auto result = RunProgram(ws_, {ProgramPath(ws_.crash_dir)}, Webhook(RefusingUrl()));
  EXPECT_EQ(result.exit_code, 2) << result.err;
  EXPECT_NE(result.err.find("dropped the message for Crash-Windows-E1000"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("dropped the message for Crash-Windows-E1001"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("dropped the message for Crash-Windows-E1002"), std::string::npos)
      << result.err;
  // 500 waited on; the run's own message joined them afterwards.
  EXPECT_EQ(OutboxFiles(ws_).size(), 501u);
}

TEST_F(OutboxTest, UnwritableOutboxLeavesTheRunAsItWas) {
  harness::WriteFile(ws_.root / "blocker", "a file where the outbox's parent should be");
  receiver::Server hook = receivers_.Start("status:503");
  const auto result =
      RunProgram(ws_, {ProgramPath(ws_.crash_dir)},
                 {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook.base + kPath},
                  {"CRASHREPORT_OUTBOX_DIR", ProgramPath(ws_.root / "blocker/outbox")}});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(ReadRecords(hook.record).size(), 3u);
  const std::string said = "cannot be used; nothing is kept or sent from it";
  const std::size_t first = result.err.find(said);
  EXPECT_NE(first, std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(said, first + 1), std::string::npos) << result.err;
  EXPECT_FALSE(
      HasLogLineStarting(result.err, "message kept in the outbox; a later run will send it: "));
}

// A run whose own webhook is not configured still sends, before its fatal stop, the kept
// messages whose webhook is; the others stay for a run that has theirs.
TEST_F(OutboxTest, MissingWebhookStillSendsWhatOtherWebhooksMayTake) {
  harness::MakeDirs(ws_.outbox);
  const std::string made = Stamp(std::chrono::system_clock::now() - std::chrono::minutes(5));
  std::string for_automation =
      EntryText(made, 1, "Crash-Windows-0F02", R"({"text":"file:/repo/jdoe/Crash-Windows-0F02|"})");
  for_automation.replace(for_automation.find("webhook 7\ndefault"), 17, "webhook 10\nautomation");
  harness::WriteFile(ws_.outbox + "/" + made + "-00000000000000f1.entry",
                     EntryText(made, 1, "Crash-Windows-0F01",
                               R"({"text":"file:/repo/jdoe/Crash-Windows-0F01|"})"));
  harness::WriteFile(ws_.outbox + "/" + made + "-00000000000000f2.entry", for_automation);

  receiver::Server hook = receivers_.Start("ok");
  // An ordinary crash: its webhook, the default one, is not configured; the automation one is.
  // (With only the default one set, automation crashes go there: nothing would be missing.)
  const auto result = RunProgram(ws_, {ProgramPath(ws_.crash_dir)},
                                 {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", std::nullopt},
                                  {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", hook.base + kPath}});
  EXPECT_EQ(result.exit_code, 2) << result.err;
  EXPECT_NE(result.err.find("panic: no webhook URL configured: set default_webhook_url"),
            std::string::npos)
      << result.err;
  const std::vector<json> requests = ReadRecords(hook.record);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0]["body"].get<std::string>().find("Crash-Windows-0F02"), std::string::npos);
  // The default message waits, and so does the run's own, for a run that has the setting.
  const std::vector<std::string> left = OutboxFiles(ws_);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_NE(std::find(left.begin(), left.end(), made + "-00000000000000f1.entry"), left.end());
}

// Writes a kept message for `crash`, made five minutes ago and never tried, as a later run
// finds it; `webhook` is "default" or "automation". Gives the entry's file name.
std::string KeepByHand(const Workspace& ws, const std::string& id, const std::string& crash,
                       const std::string& webhook = "default") {
  harness::MakeDirs(ws.outbox);
  const std::string made = Stamp(std::chrono::system_clock::now() - std::chrono::minutes(5));
  std::string text = EntryText(made, 0, crash, R"({"text":"file:/repo/jdoe/)" + crash + R"(|"})");
  if (webhook != "default") {
    text.replace(text.find("webhook 7\ndefault"), 17,
                 "webhook " + std::to_string(webhook.size()) + "\n" + webhook);
  }
  const std::string name = made + "-" + id + ".entry";
  harness::WriteFile(ws.outbox + "/" + name, text);
  return name;
}

// A Retry-After of 0 waits 1 s all the same, in the run and in the pass (a date already past
// is the same wait: see BusyWaitTest).
TEST_F(OutboxTest, RetryAfterZeroStillWaitsOneSecond) {
  {
    const std::string wait = "0";
    Workspace ws;
    KeepByHand(ws, "00000000000000a7", "Crash-Windows-0A70");
    // The run's own message: busy twice, then taken; the kept one: busy twice, then taken.
    receiver::Server hook = receivers_.Start("series:429+" + wait + ",429+" + wait + ",200,429+" +
                                             wait + ",429+" + wait + ",200");
    const auto started = std::chrono::steady_clock::now();
    const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, Webhook(hook.base + kPath));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(ReadRecords(hook.record).size(), 6u);
    EXPECT_GE(took, std::chrono::seconds(4));
    EXPECT_TRUE(
        HasLogLine(result.err, "webhook answered 429 Too Many Requests; sending again in 1 s"))
        << result.err;
    EXPECT_TRUE(HasLogLine(result.err,
                           "outbox: webhook answered 429 Too Many Requests; sending again in 1 s"))
        << result.err;
    EXPECT_TRUE(OutboxFiles(ws).empty());
  }
}

// A webhook that keeps answering 429 gets any one kept message 3 times in a run, however long
// the budget; the message stays for a later run.
TEST_F(OutboxTest, OneRunSendsAKeptMessageAtMostThreeTimes) {
  const std::string name = KeepByHand(ws_, "00000000000000a8", "Crash-Windows-0A80");
  receiver::Server hook = receivers_.Start("series:200,429+1");
  const auto result = RunProgram(ws_, {ProgramPath(ws_.crash_dir)},
                                 {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook.base + kPath},
                                  {"CRASHREPORT_OUTBOX_SEND_SECONDS", "30"}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::map<std::string, int> sent = Answered(hook.record, {"Crash-Windows-0A80"}, 429);
  EXPECT_EQ(sent.count("Crash-Windows-0A80") ? sent.at("Crash-Windows-0A80") : 0, 3);
  EXPECT_EQ(ReadRecords(hook.record).size(), 4u);
  EXPECT_EQ(OutboxFiles(ws_), std::vector<std::string>{name});
}

// A webhook that gave the run's own message a 5xx or no answer gets nothing from the pass; the
// kept messages for the other webhook still go.
TEST_F(OutboxTest, AWebhookDownInThisRunGetsNoKeptMessage) {
  struct Row {
    std::string name;
    std::string mode;
    int exit_code;
  } rows[] = {
      {"500", "status:500", 1},
      {"no answer", "hang", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Workspace ws;
    const std::string kept = KeepByHand(ws, "00000000000000a9", "Crash-Windows-0A90");
    KeepByHand(ws, "00000000000000aa", "Crash-Windows-0AA0", "automation");
    receiver::Server down = receivers_.Start(row.mode);
    receiver::Server other = receivers_.Start("ok");
    const auto started = std::chrono::steady_clock::now();
    const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)},
                                   {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", down.base + kPath},
                                    {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", other.base + kPath},
                                    {"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "8"},
                                    {"CRASHREPORT_OUTBOX_SEND_SECONDS", "1"}});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
    // The run's own message alone reached the webhook that is down.
    EXPECT_EQ(ReadRecords(down.record).size(), 1u);
    EXPECT_EQ(Answered(other.record, {"Crash-Windows-0AA0"}, 200)["Crash-Windows-0AA0"], 1);
    const std::vector<std::string> left = OutboxFiles(ws);
    EXPECT_NE(std::find(left.begin(), left.end(), kept), left.end());
    // The own exchange (at most 8 s), then a pass that started no exchange with it: a second
    // exchange with the silent webhook would take the run past 16 s. The margin is for a slow
    // start under load.
    EXPECT_LT(took, std::chrono::seconds(15));
  }
}

// 401, 403, 404 and 410 say that the webhook itself is wrong (revoked, mistyped): the run's own
// message is kept (exit 1), and no kept message is sent to that webhook in the run; both wait
// until the URL is fixed.
TEST_F(OutboxTest, AWebhookThatIsItselfWrongKeepsEverything) {
  for (const std::string status : {"401", "403", "404", "410"}) {
    SCOPED_TRACE(status);
    Workspace ws;
    const std::string kept = KeepByHand(ws, "00000000000000b1", "Crash-Windows-0B10");
    receiver::Server hook = receivers_.Start("status:" + status);
    const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, Webhook(hook.base + kPath));
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(ReadRecords(hook.record).size(), 1u);
    EXPECT_TRUE(
        HasLogLineStarting(result.err, "message kept in the outbox; a later run will send it: "))
        << result.err;
    EXPECT_NE(result.err.find("webhook answered " + status), std::string::npos) << result.err;
    const std::vector<std::string> left = OutboxFiles(ws);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_NE(std::find(left.begin(), left.end(), kept), left.end());

    // Once the URL is fixed, both arrive.
    receiver::Server fixed = receivers_.Start("ok");
    MakeDue(ws.outbox);
    const auto later = RunProgram(ws, {ProgramPath(MakeCrash(ws, "Crash-Windows-0B11"))},
                                  Webhook(fixed.base + kPath));
    EXPECT_EQ(later.exit_code, 0) << later.err;
    const std::map<std::string, int> arrived =
        Answered(fixed.record, {"C1", "Crash-Windows-0B10", "Crash-Windows-0B11"}, 200);
    EXPECT_EQ(arrived.size(), 3u);
  }
}

// In the pass, the first kept message that meets such an answer stays, and stops the pass for
// that webhook; a 400 drops the one message it was about.
TEST_F(OutboxTest, AWrongWebhookStopsThePassForItself) {
  KeepByHand(ws_, "00000000000000b2", "Crash-Windows-0B20");
  KeepByHand(ws_, "00000000000000b3", "Crash-Windows-0B30");
  receiver::Server hook = receivers_.Start("series:200,404");
  const auto result = RunProgram(ws_, {ProgramPath(ws_.crash_dir)}, Webhook(hook.base + kPath));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(ReadRecords(hook.record).size(), 2u);
  EXPECT_EQ(OutboxFiles(ws_).size(), 2u);
  EXPECT_TRUE(HasLogLine(result.err,
                         "outbox: the message for Crash-Windows-0B20 waits until the webhook is "
                         "fixed: 404 Not Found"))
      << result.err;

  Workspace ws;
  KeepByHand(ws, "00000000000000b4", "Crash-Windows-0B40");
  KeepByHand(ws, "00000000000000b5", "Crash-Windows-0B50");
  receiver::Server refusing = receivers_.Start("series:200,400,200");
  const auto dropped = RunProgram(ws, {ProgramPath(ws.crash_dir)}, Webhook(refusing.base + kPath));
  EXPECT_EQ(dropped.exit_code, 0) << dropped.err;
  EXPECT_EQ(ReadRecords(refusing.record).size(), 3u);
  EXPECT_TRUE(OutboxFiles(ws).empty());
  EXPECT_NE(dropped.err.find("outbox: dropped the message for Crash-Windows-0B40: webhook refused "
                             "the message: 400"),
            std::string::npos)
      << dropped.err;
}

// With no webhook configured, the message is kept, and the run still stops naming the setting;
// a run with the setting in place sends it.
TEST_F(OutboxTest, NoWebhookConfiguredKeepsTheMessage) {
  const auto result = RunProgram(ws_, {ProgramPath(ws_.crash_dir)});
  EXPECT_EQ(result.exit_code, 2) << result.err;
  EXPECT_NE(result.err.find("panic: no webhook URL configured: set default_webhook_url"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(
      HasLogLineStarting(result.err, "message kept in the outbox; a later run will send it: "))
      << result.err;
  EXPECT_EQ(OutboxFiles(ws_).size(), 1u);

  receiver::Server hook = receivers_.Start("ok");
  MakeDue(ws_.outbox);
  const auto later = RunProgram(ws_, {ProgramPath(MakeCrash(ws_, "Crash-Windows-0C50"))},
                                Webhook(hook.base + kPath));
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(Answered(hook.record, {"C1"}, 200)["C1"], 1);
  EXPECT_TRUE(OutboxFiles(ws_).empty());
}

// A message that could get through later, with no outbox to keep it in, is logged as lost.
TEST_F(OutboxTest, AMessageThatCannotBeKeptIsLoggedAsLost) {
  harness::WriteFile(ws_.root / "blocker", "a file where the outbox's parent should be");
  struct Row {
    std::string name;
    std::string outbox;
    std::string said;
  } rows[] = {
      {"off", "", "message lost: the outbox is off"},
      {"unusable", ProgramPath(ws_.root / "blocker/outbox"),
       "message lost: outbox " + ProgramPath(ws_.root / "blocker/outbox") + " cannot be used: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool configured : {true, false}) {
      SCOPED_TRACE(configured ? "webhook down" : "no webhook");
      harness::EnvChanges env = {{"CRASHREPORT_OUTBOX_DIR", row.outbox}};
      if (configured) env.push_back({"CRASHREPORT_DEFAULT_WEBHOOK_URL", RefusingUrl()});
      const auto result = RunProgram(ws_, {ProgramPath(ws_.crash_dir)}, env);
      EXPECT_EQ(result.exit_code, 2) << result.err;
      EXPECT_NE(result.err.find(row.said), std::string::npos) << result.err;
    }
  }
}

// Written ahead: while the run waits for the webhook, its filing (already published, so gone)
// and its message are in the outbox, claimed by the run; killed there, a later run sends the
// message once.
TEST_F(OutboxTest, TheMessageIsWrittenAheadAndAKilledRunLosesNothing) {
  receiver::Server hook = receivers_.Start("hang");
  auto run = harness::StartProgram(ws_, {ProgramPath(ws_.crash_dir)}, Webhook(hook.base + kPath));
  // Wait until the run's request reached the webhook.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadRecords(hook.record).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ReadRecords(hook.record).size(), 1u);
  const std::vector<std::string> held = OutboxFiles(ws_);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find(".claimed-"), std::string::npos) << held[0];
  EXPECT_TRUE(harness::Exists(ws_.repository + "/jdoe/C1/"));
  run->Kill();

  receiver::Server up = receivers_.Start("ok");
  const auto later = RunProgram(ws_, {ProgramPath(MakeCrash(ws_, "Crash-Windows-0D10"))},
                                Webhook(up.base + kPath));
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(Answered(up.record, {"C1"}, 200)["C1"], 1);
  EXPECT_TRUE(HasLogLine(later.err, "outbox: delivered the message for C1")) << later.err;
  EXPECT_TRUE(OutboxFiles(ws_).empty());
}

// A repository root that is missing (a share's mount point while the share is gone) is never
// made: the filing is kept, and filed by a run that finds the root.
TEST_F(OutboxTest, AMissingRootIsNeverMadeAndTheFilingIsKept) {
  const std::string root = ws_.root / "share/repo";
  harness::WriteFile(ws_.crash_dir + "/Game.log", "log");
  receiver::Server hook = receivers_.Start("ok");
  const harness::EnvChanges env = WebhookAndRoot(hook.base + kPath, root);
  const auto result = RunProgram(ws_, {ProgramPath(ws_.crash_dir)}, env);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(HasLogLine(
      result.err, "repository root " + ProgramPath(root) + " does not exist; the filing is kept"))
      << result.err;
  EXPECT_TRUE(HasLogLine(result.err, "filing kept in the outbox; a later run will retry it"))
      << result.err;
  EXPECT_FALSE(harness::Exists(ws_.root / "share"));
  EXPECT_EQ(OutboxFiles(ws_).size(), 1u);

  harness::MakeDirs(root);
  MakeDue(ws_.outbox);
  const auto later = RunProgram(ws_, {ProgramPath(MakeCrash(ws_, "Crash-Windows-0D20"))}, env);
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_TRUE(harness::Exists(root + "/jdoe/C1/Game.log")) << later.err;
  EXPECT_TRUE(OutboxFiles(ws_).empty());
}

// A filing that waits for its root never holds back the message that announces the crash: the
// message is kept apart, goes with the next pass while the root is still missing, and is not sent
// again once the filing is done.
TEST_F(OutboxTest, AMissingRootDoesNotHoldBackTheMessage) {
  const std::string root = ws_.root / "share/repo";
  harness::WriteFile(ws_.crash_dir + "/Game.log", "log");
  receiver::Server down = receivers_.Start("status:500");
  const auto result =
      RunProgram(ws_, {ProgramPath(ws_.crash_dir)}, WebhookAndRoot(down.base + kPath, root));
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_TRUE(
      HasLogLineStarting(result.err, "message kept in the outbox; a later run will send it: "))
      << result.err;
  EXPECT_EQ(OutboxFiles(ws_).size(), 2u);

  receiver::Server up = receivers_.Start("ok");
  const harness::EnvChanges env = WebhookAndRoot(up.base + kPath, root);
  MakeDue(ws_.outbox);
  const auto pass = RunProgram(ws_, {"--send-outbox"}, env);
  EXPECT_EQ(pass.exit_code, 1) << pass.err;  // the filing still waits
  EXPECT_EQ(Answered(up.record, {"C1"}, 200)["C1"], 1) << pass.err;
  EXPECT_EQ(OutboxFiles(ws_).size(), 1u);

  harness::MakeDirs(root);
  MakeDue(ws_.outbox);
  const auto filed = RunProgram(ws_, {"--send-outbox"}, env);
  EXPECT_EQ(filed.exit_code, 0) << filed.err;
  EXPECT_TRUE(harness::Exists(root + "/jdoe/C1/Game.log")) << filed.err;
  EXPECT_TRUE(OutboxFiles(ws_).empty());
  EXPECT_EQ(Answered(up.record, {"C1"}, 200)["C1"], 1) << filed.err;
}

}  // namespace
