#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "grouping/groups.h"
#include "platform/fs/fs.h"
#include "platform/path.h"
#include "scoped_temp_dir.h"

namespace crashreport::grouping {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

Record Crash(const std::string& host) {
  Record record;
  record.user = "jdoe";
  record.host = host;
  record.build = "4711";
  record.link = "file:/srv/repo/jdoe/Crash-" + host;
  record.crash = "Crash-" + host;
  return record;
}

Lead MakeLead() {
  Lead lead;
  lead.webhook_hash = WebhookHash("http://127.0.0.1:1/hook");
  lead.top_frame = "Game!Actor::Tick()";
  lead.message = R"({"text": "full"})";
  return lead;
}

class GroupsTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.path(); }
  std::string sig_dir() const { return dir_.path() + "/.groups/0123456789abcdef"; }

  Group Open(const std::string& run_id) {
    platform::Result<Group> group = Group::Open(root(), "0123456789abcdef", run_id);
    if (!group) ADD_FAILURE() << group.error().text;
    return std::move(*group);
  }

  Joined Join(const std::string& run_id, const std::string& host, seconds base = minutes(10)) {
    platform::Result<Joined> joined = Open(run_id).Join(base, MakeLead(), Crash(host));
    if (!joined) ADD_FAILURE() << joined.error().text;
    return joined ? *joined : Joined{};
  }

  // Moves window `n`'s start (and its lead) by `by`, as time passing on the share would.
  void Shift(long n, std::chrono::system_clock::duration by) {
    for (const char* suffix : {".start", ".lead"}) {
      const std::string path = sig_dir() + "/" + WindowName(n) + suffix;
      platform::Result<platform::fs::FileInfo> info = platform::fs::Lstat(path);
      ASSERT_TRUE(info.ok()) << path;
      ASSERT_TRUE(platform::fs::SetModified(path, info->modified + by).ok());
    }
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sig_dir())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testutil::ScopedTempDir dir_;
};

TEST(GroupRecordTest, ARecordSurvivesTheRoundTripAndFitsItsBound) {
  Record record = Crash("WS-01");
  record.user = std::string(5000, 'u');
  record.build = "\xC3\xA9" + std::string(2000, 'b');
  record.link = "file:/srv/<a|b>&\n";
  const std::string text = EncodeRecord(record);
  EXPECT_LE(text.size(), kMaxRecordBytes);
  platform::Result<Record> back = DecodeRecord(text);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->host, "WS-01");
  EXPECT_EQ(back->link, record.link);
  EXPECT_EQ(back->user, std::string(700, 'u'));
  // Cut on a character boundary: the two-byte character stays whole.
  EXPECT_TRUE(back->build.starts_with("\xC3\xA9"));
  EXPECT_EQ(back->build.size(), 700u);
}

TEST(GroupRecordTest, WhatIsNoRecord) {
  const std::string good = EncodeRecord(Crash("WS-01"));
  for (const std::string& bad :
       {std::string(), std::string("garbage"), good.substr(0, good.size() - 4), good + "x",
        std::string("crashreport-group-record 1\nuser 99\nx\nend\n"),
        std::string(kMaxRecordBytes + 1, 'a'),
        std::string("crashreport-group-record 1\nuser 1\nx\nend\n")}) {
    SCOPED_TRACE(bad.substr(0, 60));
    EXPECT_FALSE(DecodeRecord(bad).ok());
  }
}

TEST(GroupLeadTest, ALeadSurvivesTheRoundTrip) {
  Lead lead = MakeLead();
  lead.window = 12;
  lead.length = minutes(40);
  platform::Result<Lead> back = DecodeLead(EncodeLead(lead));
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->window, 12);
  EXPECT_EQ(back->length, minutes(40));
  EXPECT_EQ(back->webhook_hash, lead.webhook_hash);
  EXPECT_EQ(back->top_frame, lead.top_frame);
  EXPECT_EQ(back->message, lead.message);
  EXPECT_FALSE(DecodeLead("crashreport-group-lead 1\nwindow 1\n1\nend\n").ok());
}

TEST(GroupWindowTest, OpenEndAndStale) {
  const auto start = std::chrono::system_clock::time_point(hours(24 * 20000));
  struct Case {
    const char* name;
    seconds length;
    std::chrono::system_clock::duration now;  // from the start
    bool open;
    bool stale;
  };
  const Case cases[] = {
      {"at its start", minutes(10), seconds(0), true, false},
      {"just before its end", minutes(10), minutes(10) - seconds(1), true, false},
      {"at its end", minutes(10), minutes(10), false, false},
      {"never past six hours", hours(9), hours(6), false, false},
      {"a start ahead by less than six hours", minutes(10), -hours(5), true, false},
      {"a start ahead by more than six hours", minutes(10), -hours(7), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window window;
    window.lead.length = c.length;
    window.start = start;
    EXPECT_EQ(window.OpenAt(start + c.now), c.open);
    EXPECT_EQ(window.StaleAt(start + c.now), c.stale);
  }
}

TEST_F(GroupsTest, TheFirstCrashLeadsAndTheNextAreCounted) {
  const Joined first = Join("run1", "WS-01");
  EXPECT_EQ(first.role, Joined::Role::lead);
  EXPECT_EQ(first.window, 1);
  EXPECT_EQ(first.record, "w00000001.full");
  EXPECT_GT(first.until_over, minutes(9));
  const Joined second = Join("run2", "WS-02");
  EXPECT_EQ(second.role, Joined::Role::counted);
  EXPECT_EQ(second.window, 1);
  EXPECT_EQ(second.record, "w00000001.r-run2");
  EXPECT_EQ(Names(), (std::vector<std::string>{"w00000001.full", "w00000001.lead",
                                               "w00000001.r-run2", "w00000001.start"}));
}

// While crashes keep coming, each window is twice as long as the one before, at most 6 hours,
// and opens without a full message; after a quiet base window, a full message again.
TEST_F(GroupsTest, AStormThatGoesOnDoublesItsWindows) {
  ASSERT_EQ(Join("run1", "WS-01").role, Joined::Role::lead);
  // The lock a run that died left in the first window goes with that window's lead.
  std::fclose(std::fopen((sig_dir() + "/w00000001.lock-1").c_str(), "w"));
  std::filesystem::remove(sig_dir() + "/w00000001.full");
  long window = 1;
  seconds length = minutes(10);
  for (const seconds want : std::vector<seconds>{minutes(20), minutes(40), minutes(80),
                                                 minutes(160), minutes(320), hours(6), hours(6)}) {
    SCOPED_TRACE(want.count());
    // The window is over, and the next crash comes within a base window of its end.
    Shift(window, -(length + minutes(1)));
    const Joined next = Join("run" + std::to_string(window + 1), "WS-02");
    EXPECT_EQ(next.role, Joined::Role::counted);
    EXPECT_EQ(next.window, window + 1);
    platform::Result<std::optional<Window>> read = Open("reader").Read(next.window);
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_EQ((*read)->lead.length, want);
    EXPECT_TRUE((*read)->lead.message.empty());
    window = next.window;
    length = want;
  }
  const std::vector<std::string> names = Names();
  for (const char* gone : {"w00000001.lock-1", "w00000001.lead", "w00000001.start"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  }
  // Quiet for longer than a base window after the last one's end: a full message again.
  Shift(window, -(length + minutes(11)));
  const Joined fresh = Join("fresh", "WS-03");
  EXPECT_EQ(fresh.role, Joined::Role::lead);
  platform::Result<std::optional<Window>> read = Open("reader").Read(fresh.window);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->lead.length, minutes(10));
  EXPECT_EQ((*read)->lead.message, MakeLead().message);
}

// A new window clears what stopped runs left: a temporary, a probe or a lease with no claim, once
// it is dated more than 7 hours before the share's time. A fresh one dated hours off, as a client
// with its own clock may leave it, is a live run's and stays.
TEST_F(GroupsTest, ANewWindowClearsOnlyLeftoversLongPast) {
  ASSERT_TRUE(Group::Open(root(), "0123456789abcdef", "maker").ok());
  const auto now = std::chrono::system_clock::now();
  struct Row {
    std::string name;
    std::chrono::system_clock::duration age;
    bool stays;
  } rows[] = {
      {"0000000000000001.tmp", hours(8), false},  {"lease-stopped", hours(8), false},
      {"0000000000000002.tmp", hours(2), true},   {"0000000000000003.tmp", -hours(2), true},
      {"lease-writing", hours(2), true},          {"lease-ahead", -hours(3), true},
      {"0000000000000004.tmp", -hours(30), true},
  };
  for (const Row& row : rows) {
    const std::string path = sig_dir() + "/" + row.name;
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fclose(file);
    ASSERT_TRUE(platform::fs::SetModified(path, now - row.age).ok()) << path;
  }
  ASSERT_EQ(Join("run1", "WS-01").role, Joined::Role::lead);
  const std::vector<std::string> names = Names();
  for (const Row& row : rows) {
    EXPECT_EQ(std::count(names.begin(), names.end(), row.name), row.stays ? 1 : 0) << row.name;
  }
}

TEST_F(GroupsTest, ALeadFromFarInTheFutureIsReplaced) {
  ASSERT_EQ(Join("run1", "WS-01").role, Joined::Role::lead);
  Shift(1, hours(7));
  const Joined next = Join("run2", "WS-02");
  EXPECT_EQ(next.role, Joined::Role::lead);
  EXPECT_EQ(next.window, 2);
}

// Records are claimed one run at a time; a claim whose lease is over is taken over; a posted
// roll-up leaves nothing of its records.
TEST_F(GroupsTest, ClaimsAreExclusiveUntilTheirLeaseIsOver) {
  ASSERT_EQ(Join("run1", "WS-01").role, Joined::Role::lead);
  Join("run2", "WS-02");
  Join("run3", "WS-03");
  Group poster = Open("post1");
  platform::Result<RollUp> claimed = poster.Claim(1);
  ASSERT_TRUE(claimed.ok()) << claimed.error().text;
  EXPECT_TRUE(claimed->with_full);
  ASSERT_EQ(claimed->records.size(), 2u);
  EXPECT_EQ(claimed->claims.size(), 3u);

  // Another run finds nothing to claim while the lease lasts.
  Group other = Open("post2");
  platform::Result<RollUp> nothing = other.Claim(1);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->claims.empty());

  // The first run died: once its lease is over, the claims are taken over.
  const std::string lease = sig_dir() + "/lease-post1";
  ASSERT_TRUE(
      platform::fs::SetModified(lease, std::chrono::system_clock::now() - minutes(11)).ok());
  platform::Result<RollUp> taken = other.Claim(1);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->claims.size(), 3u);
  EXPECT_EQ(taken->records.size(), 2u);

  // Not posted: back for a later try, then posted.
  ASSERT_TRUE(other.Unclaim(*taken).ok());
  EXPECT_TRUE(other.Holds("w00000001.r-run2").value());
  platform::Result<RollUp> again = other.Claim(1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->claims.size(), 3u);
  ASSERT_TRUE(other.Posted(*again).ok());
  for (const char* record : {"w00000001.full", "w00000001.r-run2", "w00000001.r-run3"}) {
    EXPECT_FALSE(other.Holds(record).value()) << record;
  }
}

// One run at a time claims a window: its lock keeps another run off until it posts or lets go,
// even when that run's listing misses the claims (as one taken while they are renamed may) and
// finds a record waiting. Once the holder's lease is over, the next lock takes over, and a third
// run keeps off that one in turn.
TEST_F(GroupsTest, OneRunAtATimeClaimsAWindow) {
  namespace stdfs = std::filesystem;
  ASSERT_EQ(Join("run1", "WS-01").role, Joined::Role::lead);
  Join("run2", "WS-02");
  Group first = Open("post1");
  platform::Result<RollUp> held = first.Claim(1);
  ASSERT_TRUE(held.ok()) << held.error().text;
  ASSERT_EQ(held->claims.size(), 2u);
  EXPECT_EQ(held->lock, "w00000001.lock-1");

  const std::string aside = root() + "/aside";
  stdfs::create_directories(aside);
  for (const std::string& claim : held->claims)
    stdfs::rename(sig_dir() + "/" + claim, aside + "/" + claim);
  ASSERT_EQ(Join("run3", "WS-03").role, Joined::Role::counted);
  Group second = Open("post2");
  platform::Result<RollUp> nothing = second.Claim(1);
  ASSERT_TRUE(nothing.ok()) << nothing.error().text;
  EXPECT_TRUE(nothing->claims.empty()) << "a second roll-up of the window";
  EXPECT_TRUE(stdfs::exists(sig_dir() + "/w00000001.r-run3"));
  EXPECT_FALSE(stdfs::exists(sig_dir() + "/lease-post2"));
  for (const std::string& claim : held->claims)
    stdfs::rename(aside + "/" + claim, sig_dir() + "/" + claim);

  // The first run died.
  ASSERT_TRUE(platform::fs::SetModified(sig_dir() + "/lease-post1",
                                        std::chrono::system_clock::now() - minutes(11))
                  .ok());
  platform::Result<RollUp> taken = second.Claim(1);
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  EXPECT_EQ(taken->claims.size(), 3u);
  EXPECT_EQ(taken->lock, "w00000001.lock-2");
  platform::Result<RollUp> third = Open("post3").Claim(1);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->claims.empty());

  ASSERT_TRUE(second.Posted(*taken).ok());
  EXPECT_FALSE(stdfs::exists(sig_dir() + "/w00000001.lock-2"));
  EXPECT_FALSE(stdfs::exists(sig_dir() + "/lease-post2"));
  EXPECT_EQ(Open("post4").Claim(1)->claims.size(), 0u) << "nothing left to claim";
}

// A record being claimed and let go is held throughout: a listing taken while it is renamed may
// miss both its names, and a record taken for posted would retire its roll-up due, leaving the
// record counted by no other entry once it is let go.
TEST_F(GroupsTest, ARecordBeingClaimedAndLetGoIsStillHeld) {
  ASSERT_EQ(Join("run1", "WS-01").role, Joined::Role::lead);
  const Joined counted = Join("run2", "WS-02");
  const std::string waiting = sig_dir() + "/" + counted.record;
  const std::string claimed = waiting + ".c-poster";
  std::atomic<bool> done{false};
  // Claimed and let go again and again, with a pause between, as a post lies between the two.
  std::thread poster([&] {
    for (int i = 0; i < 400 && !done; ++i) {
      std::filesystem::rename(i % 2 == 0 ? waiting : claimed, i % 2 == 0 ? claimed : waiting);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
  });
  const Group owner = Open("run2");
  int missed = 0;
  int looks = 0;
  while (!done) {
    platform::Result<bool> held = owner.Holds(counted.record);
    ASSERT_TRUE(held.ok()) << held.error().text;
    if (!*held) ++missed;
    ++looks;
  }
  poster.join();
  EXPECT_EQ(missed, 0) << "of " << looks << " looks";
}

// The listing names the groups with a window open or records waiting, and removes a group idle
// for 14 days, only its own files; nothing else under .groups is ever removed.
TEST_F(GroupsTest, TheSurveyListsLiveGroupsAndRemovesOnlyIdleOnes) {
  namespace stdfs = std::filesystem;
  Join("run1", "WS-01");
  Join("run2", "WS-02");
  // An idle group: its only window over 15 days ago.
  ASSERT_TRUE(Group::Open(root(), "00000000000000aa", "old").ok());
  ASSERT_TRUE(Group::Open(root(), "00000000000000aa", "old")
                  ->Join(minutes(10), MakeLead(), Crash("WS-09"))
                  .ok());
  const std::string idle = root() + "/.groups/00000000000000aa";
  stdfs::remove(idle + "/w00000001.full");
  for (const char* name : {"/w00000001.start", "/w00000001.lead"}) {
    ASSERT_TRUE(
        platform::fs::SetModified(idle + name, std::chrono::system_clock::now() - hours(24 * 15))
            .ok());
  }
  // The same, with a file that is not the group's: left alone.
  const std::string kept = root() + "/.groups/00000000000000bb";
  stdfs::create_directories(kept);
  for (const auto& e : stdfs::directory_iterator(idle)) {
    stdfs::copy_file(e.path(), stdfs::path(kept) / e.path().filename());
  }
  {
    std::FILE* f = std::fopen((kept + "/notes.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  for (const char* name : {"/w00000001.start", "/w00000001.lead"}) {
    ASSERT_TRUE(
        platform::fs::SetModified(kept + name, std::chrono::system_clock::now() - hours(24 * 15))
            .ok());
  }
  // A folder that is no signature's, however old: left alone.
  const std::string other = root() + "/.groups/Crash-1";
  stdfs::create_directories(other);
  ASSERT_TRUE(
      platform::fs::SetModified(other, std::chrono::system_clock::now() - hours(24 * 400)).ok());

  std::vector<std::string> removed;
  platform::Result<std::vector<GroupSummary>> listed = Survey(root(), removed);
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].signature, "0123456789abcdef");
  EXPECT_TRUE((*listed)[0].open);
  EXPECT_EQ((*listed)[0].waiting, 2u);  // the lead's full message and the counted crash
  EXPECT_EQ((*listed)[0].machines, (std::vector<std::string>{"WS-01", "WS-02"}));
  EXPECT_EQ(removed, std::vector<std::string>{"00000000000000aa"});
  EXPECT_FALSE(stdfs::exists(idle));
  EXPECT_TRUE(stdfs::exists(kept + "/notes.txt"));
  EXPECT_TRUE(stdfs::exists(other));
}

TEST_F(GroupsTest, AGroupsFolderThatIsNoFolderIsRefused) {
  ASSERT_TRUE(platform::fs::MkdirAll(root(), 0700).ok());
  {
    std::FILE* f = std::fopen((root() + "/.groups").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  platform::Result<Group> group = Group::Open(root(), "0123456789abcdef", "run1");
  ASSERT_FALSE(group.ok());
  EXPECT_EQ(group.error().kind, platform::ErrorKind::unsafe);
  EXPECT_NE(group.error().text.find("is not a folder"), std::string::npos) << group.error().text;
}

}  // namespace
}  // namespace crashreport::grouping
