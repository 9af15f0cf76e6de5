// Storms of crashes with grouping on: many crash runs at once, each on a machine of its own (its
// own outbox, user and host name) filing to one repository root, against a webhook that takes
// one message a second and answers 429 beyond that. The first crash of a call stack is posted in
// full; the others are counted and posted together by a later --send-outbox pass once the window
// is over by the share's clock. Nothing is lost, nothing is posted twice.
//
// Ending a window here does what time does to the share: the modification times of the window's
// .start and .lead are moved back. The machines' own clocks are left alone, except under
// faketime; `--send-outbox --now` takes roll-ups that are not yet due by their own clock, but not
// one whose window is still open by the share's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

namespace stdfs = std::filesystem;
using harness::ProgramPath;
using harness::Workspace;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kHookPath = "/services/T0STORM/B0STORM/storm-tok";
constexpr const char* kFullNote =
    "Later crashes with this call stack are counted and posted together.";
constexpr int kWindowMinutes = 10;

// A call stack of the stand-in tool's report: its top function, which every message about it
// names (the full message in its call stack, a roll-up in its top frame).
struct Stack {
  std::string function;  // "Turret::Fire"
  std::string report;    // the report file's host path; "" for the tool's own report
};

// A machine of the farm.
struct Machine {
  std::string user;    // "tester07"
  std::string host;    // "FARM-07"
  std::string outbox;  // its own outbox (host path)
  std::string crash;   // its crash folder's name, "Crash-Storm-07"
  std::size_t stack = 0;
  std::string clock;  // its clock's offset from the system's, for faketime ("+2h"); "" for none
};

// One request the webhook stand-in recorded.
struct Post {
  int answer = 0;
  std::string body;
  std::string text;
};

std::vector<Post> Posts(const std::string& record) {
  std::vector<Post> posts;
  for (const json& request : receiver::ReadRecords(record)) {
    Post post;
    post.answer = request.value("answer", 0);
    post.body = request.at("body").get<std::string>();
    post.text = json::parse(post.body).value("text", "");
    posts.push_back(post);
  }
  return posts;
}

// The count a message carries, "37 more crashes with this call stack ..."; 0 for none.
int CountIn(const std::string& text) {
  static const std::regex count(R"((^|\n)(\d+) more crash(es)? with this call stack)");
  std::smatch match;
  return std::regex_search(text, match, count) ? std::stoi(match[2].str()) : 0;
}

// The names under `root`, one a line, for a failure's message.
std::string Listing(const std::string& root) {
  std::string names;
  for (const std::string& line : testutil::Tree(root))
    names += line.substr(0, line.find('=')) + "\n";
  return names;
}

std::string Two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// A report of the stand-in tool whose call stack starts with `function`, below two frames that
// the signature skips.
Stack MakeStack(const Workspace& ws, const std::string& function) {
  const std::string file = ws.root / ("reports/" + function.substr(0, function.find(':')) + ".txt");
  harness::WriteFile(file,
                     "Diagnostics of the stand-in tool\n"
                     "<CALLSTACK START>\n"
                     "KERNELBASE!RaiseException() [d:\\os\\raise.c:10]\n"
                     "ntdll!RtlDispatch() [d:\\os\\dispatch.c:20]\n"
                     "Game!" +
                         function + "() [C:\\Src\\Game\\Storm.cpp:42]\n" +
                         "Game!World::Tick() [C:\\Src\\Game\\World.cpp:7]\n"
                         "<CALLSTACK END>\n");
  return {function, file};
}

// `count` machines, the i-th crashing with stacks[i % size] and its clock at clocks[i % size].
std::vector<Machine> MakeFarm(const Workspace& ws, int count, std::size_t stacks,
                              const std::vector<std::string>& clocks = {""}) {
  std::vector<Machine> farm;
  for (int i = 0; i < count; ++i) {
    Machine m;
    m.user = "tester" + Two(i);
    m.host = "FARM-" + Two(i);
    m.outbox = ws.root / ("machines/" + m.host + "/outbox");
    m.crash = "Crash-Storm-" + Two(i);
    m.stack = static_cast<std::size_t>(i) % stacks;
    m.clock = clocks[static_cast<std::size_t>(i) % clocks.size()];
    harness::WriteFile(ws.root / ("Crashes/" + m.crash + "/Minidump.dmp"), "MDMP of " + m.crash);
    harness::WriteFile(ws.root / ("Crashes/" + m.crash + "/Game.log"), "log of " + m.crash + "\n");
    farm.push_back(m);
  }
  return farm;
}

class StormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::MakeDirs(ws_.repository);
    hook_ = receivers_.Start("rate:1:1");
  }

  // The machine's environment; grouping's window in minutes, or its default for nothing.
  harness::EnvChanges MachineEnv(const Machine& m, const std::optional<std::string>& window) const {
    harness::EnvChanges env = {
        {"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kHookPath},
        {"CRASHREPORT_OUTBOX_DIR", ProgramPath(m.outbox)},
        {"USERNAME", m.user},
        {"COMPUTERNAME", m.host},
        {"CRASHREPORT_GROUP_WINDOW_MINUTES", window},
    };
    if (!stacks_.empty() && !stacks_[m.stack].report.empty()) {
      env.emplace_back("STANDIN_REPORT", ProgramPath(stacks_[m.stack].report));
    }
    if (!m.clock.empty()) {
      const harness::EnvChanges clock_env = fault::ClockEnv();
      env.insert(env.end(), clock_env.begin(), clock_env.end());
    }
    return env;
  }

  // Runs the program for `m` with `args`, under faketime at the machine's clock moved on by
  // `later` when it has a clock of its own or `later` is given.
  harness::ProcessResult RunOn(const Machine& m, const std::vector<std::string>& args,
                               const std::string& window = std::to_string(kWindowMinutes),
                               std::chrono::minutes later = 0min) const {
    if (m.clock.empty() && later == 0min) {
      return harness::RunProgram(ws_, args, MachineEnv(m, window), 300s);
    }
    const auto hours = m.clock.empty() ? 0 : std::stoi(m.clock.substr(0, m.clock.size() - 1));
    const long minutes = hours * 60L + later.count();
    Machine clocked = m;
    clocked.clock = (minutes < 0 ? "" : "+") + std::to_string(minutes) + "m";
    return harness::RunProgramWrapped(fault::ClockWrapper(clocked.clock), ws_, args,
                                      MachineEnv(clocked, window), 300s);
  }

  // Every machine's crash run, all started at once; their results in the farm's order.
  std::vector<harness::ProcessResult> Storm(
      const std::vector<Machine>& farm,
      const std::string& window = std::to_string(kWindowMinutes)) {
    std::vector<std::future<harness::ProcessResult>> started;
    for (const Machine& m : farm) {
      started.push_back(std::async(std::launch::async, [&, m] {
        return RunOn(m, {ProgramPath(ws_.root / ("Crashes/" + m.crash))}, window);
      }));
    }
    std::vector<harness::ProcessResult> results;
    for (auto& run : started) {
      results.push_back(run.get());
      logs_ += "---- crash run\n" + testutil::Clip(results.back().err);
    }
    return results;
  }

  std::string GroupsDir() const { return ws_.repository + "/.groups"; }

  // The signature folders under .groups, by name.
  std::vector<std::string> Signatures() const {
    std::vector<std::string> names;
    if (!stdfs::is_directory(GroupsDir())) return names;
    for (const auto& entry : stdfs::directory_iterator(GroupsDir())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The files of a signature's folder, by name.
  std::vector<std::string> FilesOf(const std::string& signature) const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(GroupsDir() + "/" + signature)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Moves the share's clock for every window of every signature on by `by`: each window's
  // .start and .lead are dated that much earlier. With `by` of a window or more, it is over.
  void AgeWindows(std::chrono::minutes by) {
    for (const std::string& signature : Signatures()) {
      for (const std::string& name : FilesOf(signature)) {
        if (!name.ends_with(".start") && !name.ends_with(".lead")) continue;
        const stdfs::path path = GroupsDir() + "/" + signature + "/" + name;
        stdfs::last_write_time(path, stdfs::last_write_time(path) - by);
      }
    }
  }

  // The entries in a machine's outbox (one level), by name.
  static std::vector<std::string> OutboxOf(const Machine& m) {
    std::vector<std::string> names;
    if (!stdfs::is_directory(m.outbox)) return names;
    for (const auto& entry : stdfs::directory_iterator(m.outbox)) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // `--send-outbox --now` (or, with `later`, `--send-outbox` with the machine's clock that much
  // on) for each machine of `machines` whose outbox holds anything, round after round until
  // none does or `rounds` are over.
  void SendOutboxes(const std::vector<Machine>& machines, int rounds,
                    std::chrono::minutes later = 0min) {
    for (int round = 1; round <= rounds; ++round) {
      bool any = false;
      for (const Machine& m : machines) {
        if (OutboxOf(m).empty()) continue;
        any = true;
        const std::vector<std::string> args =
            later == 0min ? std::vector<std::string>{"--send-outbox", "--now"}
                          : std::vector<std::string>{"--send-outbox"};
        const harness::ProcessResult pass = RunOn(m, args, std::to_string(kWindowMinutes), later);
        logs_ += "---- pass of " + m.host + "\n" + testutil::Clip(pass.err);
        EXPECT_EQ(pass.exit_code, 0) << m.host << "\n" << pass.out << pass.err;
      }
      if (!any) return;
    }
  }

  // The rules for one call stack's storm of `runs` crashes, as the accepted posts that name its
  // top function show them: one full message, roll-ups that count the other runs - 1, each post
  // accepted once, at most `most` of them.
  void ExpectStormRules(const Stack& stack, int runs, int most = 3) {
    SCOPED_TRACE(stack.function);
    int full = 0;
    int counted = 0;
    int accepted = 0;
    std::set<std::string> bodies;
    for (const Post& post : Posts(hook_.record)) {
      if (post.answer != 200 || post.text.find(stack.function) == std::string::npos) continue;
      ++accepted;
      if (post.text.find(kFullNote) != std::string::npos) ++full;
      counted += CountIn(post.text);
      EXPECT_TRUE(bodies.insert(post.body).second) << "posted twice:\n" << post.text;
    }
    EXPECT_EQ(full, 1) << logs_;
    EXPECT_EQ(counted, runs - 1) << logs_;
    EXPECT_LE(accepted, most) << logs_;
  }

  // Every crash filed whole, every outbox empty, and no record or claim left on the share.
  void ExpectAllDone(const std::vector<Machine>& farm) {
    for (const Machine& m : farm) {
      EXPECT_EQ(harness::ReadFile(FiledAt(m) + "/Game.log"), "log of " + m.crash + "\n")
          << m.crash << " was not filed; the repository holds:\n"
          << testutil::Clip(Listing(ws_.repository));
      EXPECT_EQ(OutboxOf(m), std::vector<std::string>{}) << m.host << "\n" << logs_;
    }
    for (const std::string& signature : Signatures()) {
      for (const std::string& name : FilesOf(signature)) {
        const bool left = name.find(".r-") != std::string::npos || name.ends_with(".full") ||
                          name.find(".c-") != std::string::npos || name.starts_with("lease-") ||
                          name.ends_with(".tmp");
        EXPECT_FALSE(left) << signature << "/" << name << " is left\n" << logs_;
      }
    }
  }

  // Where the machine's crash is filed: in its user's folder. Under Wine, runs started together
  // may all take the user name of one of them (Wine keeps it with the Wine server they share):
  // in the user folder that holds it.
  std::string FiledAt(const Machine& m) const {
    std::string user = m.user;
    if (harness::ProgramIsWindows()) {
      for (const auto& entry : stdfs::directory_iterator(ws_.repository)) {
        if (stdfs::exists(entry.path() / m.crash)) user = entry.path().filename().string();
      }
    }
    return ws_.repository + "/" + user + "/" + m.crash;
  }

  // No crash is named by more than one accepted post (its full message, or a roll-up's link).
  void ExpectEachCrashOnce(const std::vector<Machine>& farm) {
    std::map<std::string, int> named;
    for (const Post& post : Posts(hook_.record)) {
      if (post.answer != 200) continue;
      for (const Machine& m : farm) {
        if (post.text.find("/" + m.crash + "|") != std::string::npos) ++named[m.crash];
      }
    }
    for (const auto& [crash, times] : named) EXPECT_EQ(times, 1) << crash << "\n" << logs_;
  }

  // The posts the webhook accepted.
  std::vector<Post> Accepted() const {
    std::vector<Post> posts = Posts(hook_.record);
    std::erase_if(posts, [](const Post& post) { return post.answer != 200; });
    return posts;
  }

  Workspace ws_;
  receiver::Receivers receivers_;
  receiver::Server hook_;
  std::vector<Stack> stacks_;
  std::string logs_;  // the runs' standard error, clipped, for a failure's message
};

// Runs of one call stack: under Wine, where each run is a Wine process, 5 of them. A storm under
// Wine runs against one local folder: it shows the logic, not a real share's locking.
int StormSize() { return harness::ProgramIsWindows() ? 5 : 50; }

TEST_F(StormTest, OneCallStackIsOneFullMessageAndItsCount) {
  const int runs = StormSize();
  stacks_ = {MakeStack(ws_, "Turret::Fire")};
  const std::vector<Machine> farm = MakeFarm(ws_, runs, 1);

  const std::vector<harness::ProcessResult> results = Storm(farm);
  int counted = 0;
  for (std::size_t i = 0; i < farm.size(); ++i) {
    EXPECT_EQ(results[i].exit_code, 0) << farm[i].host << "\n" << results[i].err;
    if (results[i].out.find("; not posted\n") != std::string::npos) ++counted;
  }
  EXPECT_EQ(counted, runs - 1) << logs_;
  const std::vector<std::string> signatures = Signatures();
  ASSERT_EQ(signatures.size(), 1u) << logs_;
  for (std::size_t i = 0; i < farm.size(); ++i) {
    if (results[i].out.find("counted with ") == std::string::npos) continue;
    EXPECT_NE(results[i].out.find("counted with " + signatures[0] + "; not posted\n"),
              std::string::npos)
        << results[i].out;
  }
  // Only the full message is out while the window is open, and a pass now leaves it so.
  EXPECT_EQ(Posts(hook_.record).size(), 1u) << logs_;
  SendOutboxes({farm.front()}, 1);
  EXPECT_EQ(Posts(hook_.record).size(), 1u) << logs_;

  AgeWindows(std::chrono::minutes(kWindowMinutes + 1));
  SendOutboxes(farm, 3);

  ExpectStormRules(stacks_[0], runs);
  ExpectEachCrashOnce(farm);
  ExpectAllDone(farm);
  // The roll-up names the machines and users it counts.
  for (const Post& post : Posts(hook_.record)) {
    if (post.answer != 200 || CountIn(post.text) == 0) continue;
    EXPECT_NE(post.text.find("Turret::Fire"), std::string::npos) << post.text;
    // Under Wine the program reports the session's own user name, not the one each run is given.
    EXPECT_NE(post.text.find(harness::ProgramIsWindows() ? "\nUsers: `" : "`tester"),
              std::string::npos)
        << post.text;
  }
}

TEST_F(StormTest, MixedStormGroupsEachCallStackOnItsOwn) {
  const int runs = harness::ProgramIsWindows() ? 6 : 30;
  stacks_ = {MakeStack(ws_, "Turret::Fire"), MakeStack(ws_, "Pathing::Step"),
             MakeStack(ws_, "Inventory::Drop")};
  const std::vector<Machine> farm = MakeFarm(ws_, runs, stacks_.size());

  const std::vector<harness::ProcessResult> results = Storm(farm);
  std::map<std::size_t, std::set<std::string>> said;  // by stack, the signatures runs printed
  for (std::size_t i = 0; i < farm.size(); ++i) {
    static const std::regex counted(R"(counted with ([0-9a-f]{16}); not posted\n)");
    std::smatch match;
    if (std::regex_search(results[i].out, match, counted)) {
      said[farm[i].stack].insert(match[1].str());
      EXPECT_EQ(results[i].exit_code, 0) << farm[i].host << "\n" << results[i].err;
    }
  }
  ASSERT_EQ(Signatures().size(), stacks_.size()) << logs_;
  std::set<std::string> distinct;
  for (std::size_t s = 0; s < stacks_.size(); ++s) {
    EXPECT_EQ(said[s].size(), 1u) << stacks_[s].function << "\n" << logs_;
    distinct.insert(said[s].begin(), said[s].end());
  }
  EXPECT_EQ(distinct.size(), stacks_.size());

  AgeWindows(std::chrono::minutes(kWindowMinutes + 1));
  // A full message that met a 429 when the three started at once is posted by the roll-up, with
  // its count.
  SendOutboxes(farm, 3);

  const int per_stack = runs / static_cast<int>(stacks_.size());
  for (const Stack& stack : stacks_) ExpectStormRules(stack, per_stack);
  ExpectEachCrashOnce(farm);
  ExpectAllDone(farm);
}

TEST_F(StormTest, ClocksHoursApartAgreeOnTheShareTime) {
  if (harness::ProgramIsWindows()) GTEST_SKIP() << "faketime does not reach the Windows program";
  if (const std::string why = fault::WhyNoFaketime(); !why.empty()) GTEST_SKIP() << why;
  const int runs = 12;
  stacks_ = {MakeStack(ws_, "Turret::Fire")};
  const std::vector<Machine> farm = MakeFarm(ws_, runs, 1, {"+2h", "", "-2h"});

  const auto started = std::chrono::system_clock::now();
  const std::vector<harness::ProcessResult> results = Storm(farm);
  for (std::size_t i = 0; i < farm.size(); ++i) {
    EXPECT_EQ(results[i].exit_code, 0) << farm[i].host << "\n" << results[i].err;
    if (farm[i].clock.empty()) continue;
    const std::optional<std::chrono::minutes> offset = fault::ClockOffset(results[i].err, started);
    ASSERT_TRUE(offset.has_value()) << results[i].err;
    if (std::chrono::abs(*offset) < 90min) {
      GTEST_SKIP() << "faketime did not reach the program's clock (its log is " << offset->count()
                   << " min from the system's)";
    }
  }
  // One window, one lead: whatever each machine's clock says.
  const std::vector<std::string> signatures = Signatures();
  ASSERT_EQ(signatures.size(), 1u) << logs_;
  const std::vector<std::string> files = FilesOf(signatures[0]);
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const std::string& name) { return name.ends_with(".lead"); }),
            1)
      << logs_;
  EXPECT_EQ(Posts(hook_.record).size(), 1u) << logs_;

  // 15 minutes after the window's end by the share's time, and by every machine's clock 25
  // minutes after its crash run: a pass of the machines whose clocks are off posts the roll-up.
  const auto later = std::chrono::minutes(kWindowMinutes + 15);
  AgeWindows(later);
  std::vector<Machine> off;
  std::copy_if(farm.begin(), farm.end(), std::back_inserter(off),
               [](const Machine& m) { return !m.clock.empty(); });
  SendOutboxes(off, 1, later);
  int counted = 0;
  for (const Post& post : Posts(hook_.record)) {
    if (post.answer == 200) counted += CountIn(post.text);
  }
  EXPECT_EQ(counted, runs - 1) << logs_;

  SendOutboxes(farm, 2, later);
  ExpectStormRules(stacks_[0], runs);
  ExpectEachCrashOnce(farm);
  ExpectAllDone(farm);
}

// A storm that goes on for more than an hour, in waves of crashes from other machines, as the
// share's time sees it: the first window (10 min) opens with the full message; each later one,
// twice as long as the one before, opens without one and is posted as its roll-up alone. The
// first hour has three posts: the full message and two roll-ups.
TEST_F(StormTest, StormThatGoesOnIsAFewPostsAnHour) {
  const int per_wave = harness::ProgramIsWindows() ? 2 : 10;
  stacks_ = {MakeStack(ws_, "Turret::Fire")};
  const std::vector<Machine> farm = MakeFarm(ws_, 3 * per_wave, 1);
  const auto wave = [&](int n) {
    return std::vector<Machine>(farm.begin() + n * per_wave, farm.begin() + (n + 1) * per_wave);
  };
  const auto all_counted = [&](const std::vector<harness::ProcessResult>& results) {
    for (const harness::ProcessResult& result : results) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_NE(result.out.find("; not posted\n"), std::string::npos) << result.out;
    }
  };

  Storm(wave(0));  // 0 min: window 1 opens, for 10 min
  AgeWindows(11min);
  SendOutboxes(wave(0), 2);
  EXPECT_EQ(Accepted().size(), 2u) << logs_;
  all_counted(Storm(wave(1)));  // 11 min: window 2 opens, for 20 min
  AgeWindows(21min);
  SendOutboxes(wave(1), 2);
  all_counted(Storm(wave(2)));  // 32 min: window 3 opens, for 40 min
  AgeWindows(28min);
  SendOutboxes(wave(2), 1);  // 60 min: window 3 is open
  EXPECT_EQ(Accepted().size(), 3u) << logs_;

  AgeWindows(13min);  // 73 min: window 3 is over
  SendOutboxes(farm, 3);
  ExpectStormRules(stacks_[0], 3 * per_wave, 4);
  std::vector<int> counts;
  for (const Post& post : Accepted()) counts.push_back(CountIn(post.text));
  EXPECT_EQ(counts, (std::vector<int>{0, per_wave - 1, per_wave, per_wave})) << logs_;
  ExpectEachCrashOnce(farm);
  ExpectAllDone(farm);
}

// A pass while the window is open posts nothing, keeps the roll-up due and succeeds: a roll-up
// whose window is not over is not left waiting. Once the window is over, a pass posts it.
TEST_F(StormTest, RollUpOfAnOpenWindowIsNotLeftWaiting) {
  stacks_ = {MakeStack(ws_, "Turret::Fire")};
  const std::vector<Machine> farm = MakeFarm(ws_, 2, 1);
  for (const Machine& m : farm) {  // one after the other: the first leads, the second is counted
    const harness::ProcessResult run = RunOn(m, {ProgramPath(ws_.root / ("Crashes/" + m.crash))});
    EXPECT_EQ(run.exit_code, 0) << run.err;
  }
  const Machine& counted = farm[1];
  ASSERT_EQ(OutboxOf(counted).size(), 1u);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--send-outbox"}, {"--send-outbox", "--now"}}) {
    SCOPED_TRACE(args.back());
    const harness::ProcessResult pass = RunOn(counted, args);
    EXPECT_EQ(pass.exit_code, 0) << pass.err;
    EXPECT_TRUE(testutil::HasLogLineStarting(
        pass.err, "outbox: nothing left waiting; 1 roll-up due later, the next at "))
        << pass.err;
    EXPECT_EQ(OutboxOf(counted).size(), 1u);
  }
  ASSERT_EQ(Posts(hook_.record).size(), 1u);

  AgeWindows(std::chrono::minutes(kWindowMinutes + 1));
  const harness::ProcessResult pass = RunOn(counted, {"--send-outbox", "--now"});
  EXPECT_EQ(pass.exit_code, 0) << pass.err;
  // The webhook takes one message a second: a 429 on the way is resent.
  const std::vector<Post> accepted = Accepted();
  ASSERT_EQ(accepted.size(), 2u) << pass.err;
  EXPECT_EQ(CountIn(accepted[1].text), 1) << accepted[1].text;
  EXPECT_EQ(OutboxOf(counted), std::vector<std::string>{});
}

TEST_F(StormTest, GroupingOffPostsEveryCrashInFull) {
  stacks_ = {MakeStack(ws_, "Turret::Fire")};
  const std::vector<Machine> farm = MakeFarm(ws_, 3, 1);
  receiver::Server ok = receivers_.Start("ok");
  hook_ = std::move(ok);

  std::vector<std::future<harness::ProcessResult>> started;
  for (const Machine& m : farm) {
    started.push_back(std::async(std::launch::async, [&, m] {
      return harness::RunProgram(ws_, {ProgramPath(ws_.root / ("Crashes/" + m.crash))},
                                 MachineEnv(m, std::nullopt), 300s);
    }));
  }
  for (auto& run : started) {
    const harness::ProcessResult result = run.get();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out.find("counted with"), std::string::npos) << result.out;
  }
  const std::vector<Post> posts = Posts(hook_.record);
  ASSERT_EQ(posts.size(), 3u);
  for (const Machine& m : farm) {
    EXPECT_EQ(std::count_if(posts.begin(), posts.end(),
                            [&](const Post& post) {
                              return post.text.find("/" + m.crash + "|") != std::string::npos &&
                                     post.text.find(kFullNote) == std::string::npos &&
                                     CountIn(post.text) == 0;
                            }),
              1)
        << m.crash;
  }
  EXPECT_FALSE(harness::Exists(GroupsDir()));
}

}  // namespace
