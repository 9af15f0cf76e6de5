// The outbox on the real file system, in a temporary folder; "now" is given by each test.
#include "outbox/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "scoped_temp_dir.h"
#include "utc_time.h"

namespace outbox {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

using testutil::Utc;

const Clock::time_point kNow = Utc(2024, 5, 1, 12, 0, 0);

// An entry of either kind, with what that kind holds.
Entry Make(EntryKind kind, const std::string& crash, Clock::time_point made, int tries) {
  Entry e;
  e.kind = kind;
  e.made = made;
  e.tries = tries;
  e.crash_name = crash;
  if (kind == EntryKind::message) {
    e.body = R"x({"text":"crash in Game!Actor::Tick()"})x";
  } else {
    e.source = "/work/crashes/" + crash;
    e.destination = "/srv/crashes/CrashReportRepository/user/" + crash;
  }
  return e;
}

Entry Message(const std::string& crash, Clock::time_point made, int tries = 0) {
  return Make(EntryKind::message, crash, made, tries);
}

Entry Filing(const std::string& crash, Clock::time_point made, int tries = 0) {
  return Make(EntryKind::filing, crash, made, tries);
}

void WriteRaw(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool HasTemporaryFiles(const std::string& dir) {
  const std::vector<std::string> names = Names(dir);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.ends_with(".tmp"); });
}

class OutboxTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

  // A run's view of the outbox: its own run id, its log lines into `log_`.
  Outbox OpenRun(const std::string& run_id) {
    platform::Result<Outbox> box = Outbox::Open(dir(), run_id, [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.push_back(line);
    });
    EXPECT_TRUE(box.ok()) << box.error().text;
    return std::move(*box);
  }

  std::string dir() const { return temp_ / "outbox"; }

  std::string Keep(const Outbox& box, const Entry& e) {
    platform::Result<std::string> name = box.Keep(e);
    EXPECT_TRUE(name.ok()) << name.error().text;
    return name.ok() ? *name : std::string();
  }

  std::vector<std::string> List(const Outbox& box) {
    platform::Result<std::vector<std::string>> names = box.List();
    EXPECT_TRUE(names.ok()) << names.error().text;
    return names.ok() ? *names : std::vector<std::string>();
  }

  std::optional<Claimed> ClaimNext(const Outbox& box, Clock::time_point now) {
    platform::Result<std::optional<Claimed>> claimed = box.ClaimNext(now);
    EXPECT_TRUE(claimed.ok()) << claimed.error().text;
    if (!claimed.ok()) return std::nullopt;
    return std::move(*claimed);
  }

  std::vector<Dropped> Prune(const Outbox& box, Clock::time_point now) {
    platform::Result<std::vector<Dropped>> dropped = box.Prune(now);
    EXPECT_TRUE(dropped.ok()) << dropped.error().text;
    return dropped.ok() ? *dropped : std::vector<Dropped>();
  }

  testutil::ScopedTempDir temp_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(OutboxTest, OpenMakesTheFolderAndLeavesNothingInIt) {
  Outbox box = OpenRun("run1");
  EXPECT_TRUE(stdfs::is_directory(dir()));
  EXPECT_TRUE(Names(dir()).empty());
  EXPECT_TRUE(List(box).empty());
  EXPECT_EQ(ClaimNext(box, kNow), std::nullopt);
  EXPECT_TRUE(Prune(box, kNow).empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(OutboxTest, AFolderThatCannotBeMadeOrWrittenIsAnError) {
  WriteRaw(temp_ / "file", "x");
  struct Case {
    std::string what;
    std::string dir;
  };
  const Case cases[] = {
      {"a file in the way", temp_ / "file"},
      {"below a file", temp_ / "file/outbox"},
      {"no folder given", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::Result<Outbox> box = Outbox::Open(c.dir, "run1", nullptr);
    ASSERT_FALSE(box.ok());
    EXPECT_FALSE(box.error().text.empty());
  }
  // A folder that goes away after it was opened: keeping fails, and says so.
  Outbox box = OpenRun("run1");
  platform::fs::RemoveAll(dir());
  platform::Result<std::string> kept = box.Keep(Message("Crash-1", kNow));
  ASSERT_FALSE(kept.ok());
  EXPECT_NE(kept.error().text.find("outbox"), std::string::npos) << kept.error().text;
  EXPECT_FALSE(box.List().ok());
  EXPECT_FALSE(box.ClaimNext(kNow).ok());
}

TEST_F(OutboxTest, KeptEntriesAreWholeAndListedOldestFirst) {
  Outbox box = OpenRun("run1");
  const std::string second = Keep(box, Message("Crash-B", Utc(2024, 5, 1, 10, 0, 0, 1)));
  const std::string third = Keep(box, Filing("Crash-C", Utc(2024, 5, 2, 0, 0, 0)));
  const std::string first = Keep(box, Message("Crash-A", Utc(2024, 5, 1, 10, 0, 0, 0)));
  EXPECT_EQ(List(box), (std::vector<std::string>{first, second, third}));
  EXPECT_EQ(first.rfind("20240501T100000.000Z-", 0), 0u) << first;
  EXPECT_TRUE(first.ends_with(".entry")) << first;
  EXPECT_EQ(first.size(), std::string("20240501T100000.000Z-0123456789abcdef.entry").size());
  EXPECT_FALSE(HasTemporaryFiles(dir()));
  // The file holds the entry as encoded.
  EXPECT_EQ(ReadRaw(dir() + "/" + third), EncodeEntry(Filing("Crash-C", Utc(2024, 5, 2, 0, 0, 0))));
  // Two entries of the same millisecond get names of their own.
  const std::string twin = Keep(box, Message("Crash-A2", Utc(2024, 5, 1, 10, 0, 0, 0)));
  EXPECT_NE(twin, first);
  EXPECT_EQ(List(box).size(), 4u);
}

TEST_F(OutboxTest, OnlyEntryNamesAreEntries) {
  Outbox box = OpenRun("run1");
  const std::string entry = Keep(box, Message("Crash-A", kNow));
  WriteRaw(dir() + "/0123456789abcdef.tmp", "half written");
  // Held by a live run.
  const std::string live = dir() + "/" + entry + ".claimed-20240501T120000.000Z-run2";
  WriteRaw(live, EncodeEntry(Message("Crash-B", kNow)));
  platform::Result<platform::fs::FileLock> lock =
      platform::fs::FileLock::TryLock(live, platform::fs::FileLock::Create::no);
  ASSERT_TRUE(lock.ok()) << lock.error().text;
  WriteRaw(dir() + "/notes.txt", "x");
  stdfs::create_directories(dir() + "/folder.entry");
  EXPECT_EQ(List(box), std::vector<std::string>{entry});
  std::optional<Claimed> claimed = ClaimNext(box, kNow);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->entry.crash_name, "Crash-A");
  EXPECT_EQ(ClaimNext(box, kNow), std::nullopt);
}

TEST_F(OutboxTest, ClaimDoneAndRelease) {
  Outbox box = OpenRun("run1");
  const std::string a = Keep(box, Message("Crash-A", Utc(2024, 5, 1, 9, 0, 0)));
  const std::string b = Keep(box, Filing("Crash-B", Utc(2024, 5, 1, 10, 0, 0), 3));

  std::optional<Claimed> first = ClaimNext(box, kNow);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, a);
  EXPECT_EQ(first->entry.crash_name, "Crash-A");
  EXPECT_EQ(first->entry.body, Message("Crash-A", kNow).body);
  // Held: no longer listed, not handed out again.
  EXPECT_EQ(List(box), std::vector<std::string>{b});
  EXPECT_EQ(stdfs::path(first->path).filename().string(), a + ".claimed-20240501T120000.000Z-run1");

  std::optional<Claimed> second = ClaimNext(box, kNow);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->name, b);
  EXPECT_EQ(second->entry.kind, EntryKind::filing);
  EXPECT_EQ(second->entry.tries, 3);
  EXPECT_EQ(ClaimNext(box, kNow), std::nullopt);

  // Delivered: gone. To be tried again: back under its name, once, with one try more, the time
  // of this try and why it failed.
  ASSERT_TRUE(box.Done(*first).ok());
  EXPECT_FALSE(first->held());
  EXPECT_FALSE(box.Done(*first).ok());
  platform::Result<void> back = box.Release(*second, "copy to /srv/x failed: no space", kNow);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_FALSE(second->held());
  EXPECT_EQ(Names(dir()), std::vector<std::string>{b});
  // Four tries: not due before 8 min have passed.
  EXPECT_EQ(ClaimNext(box, kNow + minutes(8) - milliseconds(1)), std::nullopt);
  std::optional<Claimed> again = ClaimNext(box, kNow + minutes(8));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->name, b);
  EXPECT_EQ(again->entry.tries, 4);
  EXPECT_EQ(again->entry.last_try, kNow);
  EXPECT_EQ(again->entry.last_error, "copy to /srv/x failed: no space");
  EXPECT_EQ(again->entry.source, Filing("Crash-B", kNow).source);
  EXPECT_EQ(again->entry.made, Utc(2024, 5, 1, 10, 0, 0));
  ASSERT_TRUE(box.Done(*again).ok());
  EXPECT_TRUE(Names(dir()).empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(OutboxTest, RunsClaimingAtOnceNeverGetTheSameEntry) {
  constexpr int kEntries = 200;
  constexpr int kRuns = 4;
  {
    Outbox writer = OpenRun("writer");
    for (int i = 0; i < kEntries; ++i) {
      Keep(writer, Message("Crash-" + std::to_string(i), kNow + milliseconds(i)));
    }
  }
  std::vector<Outbox> runs;
  for (int r = 0; r < kRuns; ++r) runs.push_back(OpenRun("run" + std::to_string(r)));
  std::vector<std::vector<std::string>> got(kRuns);
  std::vector<std::string> errors(kRuns);
  std::vector<std::thread> threads;
  for (int r = 0; r < kRuns; ++r) {
    threads.emplace_back([&, r] {
      for (;;) {
        platform::Result<std::optional<Claimed>> c = runs[r].ClaimNext(kNow);
        if (!c) {
          errors[r] = c.error().text;
          return;
        }
        if (!*c) return;
        got[r].push_back((*c)->entry.crash_name);
        if (platform::Result<void> done = runs[r].Done(**c); !done) {
          errors[r] = done.error().text;
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::multiset<std::string> all;
  for (int r = 0; r < kRuns; ++r) {
    EXPECT_EQ(errors[r], "") << "run " << r;
    all.insert(got[r].begin(), got[r].end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kEntries));
  for (const std::string& name : all) EXPECT_EQ(all.count(name), 1u) << name;
  EXPECT_TRUE(Names(dir()).empty());
  EXPECT_TRUE(log_.empty());
}

// A claim whose lock is held belongs to a live run: no clock, however far off, and no claim
// stamp, however old or unreadable, lets another run take it.
TEST_F(OutboxTest, ALiveClaimIsNeverTaken) {
  Outbox live = OpenRun("live");
  Outbox other = OpenRun("other");
  const std::string name = Keep(live, Message("Crash-A", kNow - std::chrono::hours(48), 2));
  std::optional<Claimed> held = ClaimNext(live, kNow);
  ASSERT_TRUE(held.has_value());
  platform::Result<Claimed> ahead = live.KeepClaimed(Message("Crash-B", kNow));
  ASSERT_TRUE(ahead.ok()) << ahead.error().text;

  const Clock::time_point clocks[] = {kNow,
                                      kNow + minutes(10),
                                      kNow + std::chrono::hours(2),
                                      kNow - std::chrono::hours(2),
                                      kNow + std::chrono::hours(24 * 30),
                                      Utc(1990, 1, 1, 0, 0, 0)};
  const auto never_taken = [&] {
    for (const Clock::time_point at : clocks) {
      SCOPED_TRACE(FormatStamp(at));
      EXPECT_EQ(ClaimNext(other, at), std::nullopt);
      EXPECT_TRUE(Prune(other, at).empty());
    }
  };
  never_taken();
  // The lock follows the file: a claim stamped long ago, or with no readable stamp, is as live.
  const std::string old_stamp = dir() + "/" + name + ".claimed-20000101T000000.000Z-live";
  stdfs::rename(held->path, old_stamp);
  held->path = old_stamp;
  never_taken();
  const std::string garbled = dir() + "/" + name + ".claimed-garbled";
  stdfs::rename(held->path, garbled);
  held->path = garbled;
  never_taken();
  EXPECT_TRUE(stdfs::exists(garbled));
  EXPECT_TRUE(stdfs::exists(ahead->path));
  EXPECT_TRUE(log_.empty()) << testing::PrintToString(log_);
  // Still the live run's to finish.
  EXPECT_TRUE(live.Release(*held, "timed out", kNow).ok());
  EXPECT_TRUE(live.Done(*ahead).ok());
  EXPECT_EQ(Names(dir()), std::vector<std::string>{name});
}

// A claim whose lock is free was left by a run that ended: taken at once, whatever its stamp
// and the clock say.
TEST_F(OutboxTest, AClaimLeftByARunThatEndedIsTakenAtOnce) {
  struct Case {
    std::string what;
    std::string stamp;  // in the claim's name
    Clock::time_point at;
  };
  const Case cases[] = {
      {"claimed a moment ago", "20240501T120000.000Z", kNow},
      {"a clock far behind", "20240501T120000.000Z", kNow - std::chrono::hours(2)},
      {"claimed by a clock far ahead", "20300101T000000.000Z", kNow},
      {"a stamp that cannot be read", "garbled", kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outbox ended = OpenRun("ended");
    Outbox later = OpenRun("later");
    const std::string name = Keep(ended, Message("Crash-A", kNow, 2));
    {
      std::optional<Claimed> held = ClaimNext(ended, kNow);
      ASSERT_TRUE(held.has_value());
      stdfs::rename(held->path, dir() + "/" + name + ".claimed-" + c.stamp + "-ended");
    }  // the run ends: its lock goes, its claim stays
    std::optional<Claimed> taken = ClaimNext(later, c.at);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->name, name);
    EXPECT_EQ(taken->entry.tries, 2);
    EXPECT_EQ(stdfs::path(taken->path).filename().string(),
              name + ".claimed-" + FormatStamp(c.at) + "-later");
    ASSERT_TRUE(later.Done(*taken).ok());
    EXPECT_TRUE(Names(dir()).empty());
  }
}

// Written ahead: held by the run that wrote it, invisible to others until that run lets go.
TEST_F(OutboxTest, KeptClaimedEntriesAreHeldUntilReleased) {
  Outbox run1 = OpenRun("run1");
  Outbox run2 = OpenRun("run2");
  Entry filing = Filing("Crash-A", kNow);
  filing.user = "jdoe";
  platform::Result<Claimed> held = run1.KeepClaimed(filing);
  ASSERT_TRUE(held.ok()) << held.error().text;
  EXPECT_TRUE(held->held());
  EXPECT_EQ(held->entry.user, "jdoe");
  const std::string file = stdfs::path(held->path).filename().string();
  EXPECT_EQ(file.rfind(held->name + ".claimed-", 0), 0u) << file;
  EXPECT_TRUE(file.ends_with("-run1")) << file;
  EXPECT_EQ(Names(dir()), std::vector<std::string>{file});  // no temporary file left
  EXPECT_EQ(ReadRaw(held->path), EncodeEntry(filing));
  EXPECT_TRUE(List(run2).empty());
  EXPECT_EQ(ClaimNext(run2, kNow), std::nullopt);
  EXPECT_EQ(ClaimNext(run1, kNow), std::nullopt);  // not even to the run itself

  // Moved, the claim goes with its lock.
  Claimed moved = std::move(*held);
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(ClaimNext(run2, kNow + std::chrono::hours(3)), std::nullopt);
  // Released after a failure: due again once the wait of one try has passed.
  ASSERT_TRUE(run1.Release(moved, "no answer", kNow).ok());
  EXPECT_EQ(List(run2), std::vector<std::string>{moved.name});
  EXPECT_EQ(ClaimNext(run2, kNow + seconds(59)), std::nullopt);
  std::optional<Claimed> taken = ClaimNext(run2, kNow + minutes(1));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->entry.tries, 1);
  EXPECT_EQ(taken->entry.user, "jdoe");

  // A run that ends while it holds one leaves it to a later run at once.
  { ASSERT_TRUE(run1.KeepClaimed(Message("Crash-B", kNow)).ok()); }
  std::optional<Claimed> left = ClaimNext(run2, kNow);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->entry.crash_name, "Crash-B");
  EXPECT_EQ(left->entry.tries, 0);
}

// Release never makes a second copy, and a release by a run that lost its claim (to a run that
// found the lock free) changes nothing of the new holder's.
TEST_F(OutboxTest, ReleasePutsBackExactlyOneEntry) {
  Outbox run1 = OpenRun("run1");
  const std::string name = Keep(run1, Filing("Crash-A", kNow - minutes(5), 0));
  std::optional<Claimed> held = ClaimNext(run1, kNow);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(run1.Release(*held, "share unreachable", kNow).ok());
  EXPECT_EQ(Names(dir()), std::vector<std::string>{name});
  platform::Result<std::string> text = platform::fs::ReadFile(dir() + "/" + name);
  ASSERT_TRUE(text.ok());
  platform::Result<Entry> entry = DecodeEntry(*text);
  ASSERT_TRUE(entry.ok()) << entry.error().text;
  EXPECT_EQ(entry->tries, 1);
  EXPECT_EQ(entry->last_try, kNow);
  EXPECT_EQ(entry->last_error, "share unreachable");
  EXPECT_EQ(entry->made, kNow - minutes(5));
  // Once given back, it is no longer this run's.
  EXPECT_FALSE(run1.Release(*held, "again", kNow).ok());
  EXPECT_FALSE(run1.Done(*held).ok());
  EXPECT_EQ(Names(dir()), std::vector<std::string>{name});
}

TEST_F(OutboxTest, BadEntriesAreSetAsideAndNeverStopTheOthers) {
  Outbox box = OpenRun("run1");
  const std::string whole = EncodeEntry(Message("Crash-A", kNow));
  std::string edited = whole;
  edited.replace(edited.find("Crash-A"), 7, "Crash-Abc");
  struct Case {
    std::string name;
    std::string content;
    std::string why;
  };
  const Case cases[] = {
      {"20240101T000000.000Z-0000000000000001.entry", "", "empty"},
      {"20240101T000000.000Z-0000000000000002.entry",
       "\x7f"
       "ELF garbage",
       "not an outbox entry"},
      {"20240101T000000.000Z-0000000000000003.entry", whole.substr(0, whole.size() / 2),
       "cut short"},
      {"20240101T000000.000Z-0000000000000005.entry", edited, "longer than its length"},
      {"hand-made.entry", "hello\n", "not an outbox entry"},
  };
  const std::string good_old = Keep(box, Message("Crash-Old", Utc(2023, 1, 1, 0, 0, 0)));
  for (const Case& c : cases) WriteRaw(dir() + "/" + c.name, c.content);
  const std::string good_new = Keep(box, Message("Crash-New", Utc(2024, 4, 1, 0, 0, 0)));

  std::vector<std::string> claimed;
  while (std::optional<Claimed> c = ClaimNext(box, kNow)) {
    claimed.push_back(c->name);
    ASSERT_TRUE(box.Done(*c).ok());
  }
  EXPECT_EQ(claimed, (std::vector<std::string>{good_old, good_new}));
  std::vector<std::string> want_bad;
  for (const Case& c : cases) want_bad.push_back(c.name);
  std::sort(want_bad.begin(), want_bad.end());
  EXPECT_EQ(Names(dir() + "/bad"), want_bad);
  EXPECT_EQ(Names(dir()), std::vector<std::string>{"bad"});
  ASSERT_EQ(log_.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadRaw(dir() + "/bad/" + c.name), c.content);
    const bool logged = std::any_of(log_.begin(), log_.end(), [&c](const std::string& line) {
      return line.rfind("outbox: " + c.name + " cannot be read (", 0) == 0 &&
             line.find(c.why) != std::string::npos &&
             line.find("set aside as ") != std::string::npos;
    });
    EXPECT_TRUE(logged) << testing::PrintToString(log_);
  }

  // A second bad file of the same name does not replace the first.
  WriteRaw(dir() + "/" + cases[0].name, "again");
  EXPECT_EQ(ClaimNext(box, kNow), std::nullopt);
  EXPECT_EQ(Names(dir() + "/bad").size(), std::size(cases) + 1);
  EXPECT_EQ(ReadRaw(dir() + "/bad/" + cases[0].name), "");
}

TEST_F(OutboxTest, AnEntryTooLargeToReadIsSetAside) {
  Outbox box = OpenRun("run1");
  const std::string name = "20240101T000000.000Z-0000000000000001.entry";
  WriteRaw(dir() + "/" + name, "");
  stdfs::resize_file(dir() + "/" + name, kMaxEntryBytes + 1);
  EXPECT_EQ(ClaimNext(box, kNow), std::nullopt);
  EXPECT_EQ(Names(dir() + "/bad"), std::vector<std::string>{name});
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("larger than"), std::string::npos) << log_[0];
}

// Entries seen waiting for more than 14 days go, whatever their tries or the time they were
// made; the time seen waiting counts the step since the last pass as at most 6 h.
TEST_F(OutboxTest, PruneDropsOnlyWhatWasSeenWaitingTooLong) {
  using std::chrono::hours;
  Outbox box = OpenRun("run1");
  const auto waiting = [](Entry e, Clock::duration waited, Clock::time_point seen) {
    e.waited = std::chrono::duration_cast<seconds>(waited);
    e.seen = seen;
    return e;
  };
  struct Case {
    std::string crash;
    Entry entry;
    bool dropped;
  };
  const Case cases[] = {
      {"Crash-20-tries", Message("Crash-20-tries", kNow, 20), false},
      {"Crash-1000-tries", Filing("Crash-1000-tries", kNow, 1000), false},
      {"Crash-14-days", waiting(Message("Crash-14-days", kNow - kMaxAge), kMaxAge, kNow), false},
      {"Crash-14-days-and-a-second",
       waiting(Message("Crash-14-days-and-a-second", kNow), kMaxAge - hours(1),
               kNow - hours(1) - seconds(1)),
       true},
      {"Crash-old-filing",
       waiting(Filing("Crash-old-filing", kNow - kMaxAge, 3), kMaxAge - hours(5), kNow - hours(30)),
       true},
      {"Crash-seen-long-ago",
       waiting(Message("Crash-seen-long-ago", kNow), kMaxAge - hours(7), kNow - hours(24 * 300)),
       false},
      {"Crash-made-15-days-ago", Message("Crash-made-15-days-ago", kNow - hours(24 * 15)), false},
      {"Crash-made-a-year-ago", Filing("Crash-made-a-year-ago", kNow - hours(24 * 365), 4), false},
      {"Crash-seen-ahead",
       waiting(Message("Crash-seen-ahead", kNow), kMaxAge - seconds(1), kNow + hours(24 * 30)),
       false},
  };
  std::map<std::string, std::string> names;
  for (const Case& c : cases) names[c.crash] = Keep(box, c.entry);

  const std::vector<Dropped> dropped = Prune(box, kNow);
  std::map<std::string, Dropped> got;
  for (const Dropped& d : dropped) got[d.crash_name] = d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crash);
    const auto it = got.find(c.crash);
    EXPECT_EQ(it != got.end(), c.dropped);
    EXPECT_EQ(stdfs::exists(dir() + "/" + names[c.crash]), !c.dropped);
    if (it != got.end()) {
      EXPECT_EQ(it->second.reason, Dropped::Reason::too_old);
      EXPECT_GT(it->second.waited, kMaxAge);
    }
  }
  EXPECT_EQ(dropped.size(), 2u);
  // Nothing else in the folder: dropped means removed, and what was seen went back under the
  // entries' own names.
  EXPECT_EQ(Names(dir()).size(), std::size(cases) - 2);
  EXPECT_EQ(List(box).size(), std::size(cases) - 2);
  EXPECT_TRUE(Prune(box, kNow).empty());
  EXPECT_TRUE(log_.empty()) << testing::PrintToString(log_);
}

// A pass writes down what it saw of an entry once the step since it was last seen is an hour or
// more, or below zero; the entry stays whole under its own name, and nothing else is left.
TEST_F(OutboxTest, PruneWritesDownWhatItSawWhenItIsWorthAWrite) {
  using std::chrono::hours;
  Outbox box = OpenRun("run1");
  Entry kept = Message("Crash-A", kNow);
  kept.body = std::string(100000, 'b');
  const std::string name = Keep(box, kept);
  const auto on_disk = [&] {
    platform::Result<Entry> entry = DecodeEntry(ReadRaw(dir() + "/" + name));
    EXPECT_TRUE(entry.ok()) << entry.error().text;
    return entry.ok() ? *entry : Entry{};
  };
  struct Step {
    Clock::time_point now;
    Clock::time_point seen;  // on disk after the pass
    seconds waited;
  };
  const Step steps[] = {
      {kNow + minutes(59), kNow, seconds(0)},
      {kNow + hours(1), kNow + hours(1), hours(1)},
      {kNow + hours(1) + minutes(30), kNow + hours(1), hours(1)},
      {kNow + hours(24 * 365), kNow + hours(24 * 365), hours(7)},
      {kNow + hours(2), kNow + hours(2), hours(7)},
      {kNow + hours(2) + minutes(45), kNow + hours(2), hours(7)},
      {kNow + hours(3), kNow + hours(3), hours(8)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(FormatStamp(step.now));
    EXPECT_TRUE(Prune(box, step.now).empty());
    EXPECT_EQ(Names(dir()), std::vector<std::string>{name});
    const Entry entry = on_disk();
    EXPECT_EQ(entry.seen, step.seen);
    EXPECT_EQ(entry.waited, step.waited);
    EXPECT_EQ(entry.body, kept.body);
    EXPECT_EQ(entry.made, kNow);
  }
  EXPECT_TRUE(log_.empty()) << testing::PrintToString(log_);
}

// A claim left by a run that ended is seen like any entry, and goes back under its name.
TEST_F(OutboxTest, PruneWritesDownWhatItSawOfAnAbandonedClaim) {
  Outbox run1 = OpenRun("run1");
  const std::string name = Keep(run1, Message("Crash-A", kNow));
  std::optional<Claimed> claimed = ClaimNext(run1, kNow);
  ASSERT_TRUE(claimed.has_value());
  claimed.reset();  // the run ended
  Outbox run2 = OpenRun("run2");
  EXPECT_TRUE(Prune(run2, kNow + std::chrono::hours(2)).empty());
  EXPECT_EQ(Names(dir()), std::vector<std::string>{name});
  platform::Result<Entry> entry = DecodeEntry(ReadRaw(dir() + "/" + name));
  ASSERT_TRUE(entry.ok()) << entry.error().text;
  EXPECT_EQ(entry->waited, std::chrono::hours(2));
}

// An entry written by a newer version is left where it is, for that version: neither claimed,
// set aside, dropped nor counted; each pass says so once.
TEST_F(OutboxTest, AnEntryOfANewerFormatIsLeftForTheNewerVersion) {
  Outbox box = OpenRun("run1");
  const std::string older = Keep(box, Message("Crash-A", kNow - std::chrono::hours(1)));
  std::string text = EncodeEntry(Message("Crash-B", kNow - std::chrono::hours(24 * 400)));
  text.replace(text.find(" 4\n"), 3, " 5\n");
  text.insert(text.size() - 4, "storm-group 3\nabc\n");
  const std::string newer = "20230101T000000.000Z-0000000000000004.entry";
  WriteRaw(dir() + "/" + newer, text);
  const std::string claim =
      "20230101T000000.000Z-0000000000000005.entry.claimed-"
      "20230101T000000.000Z-gone";
  WriteRaw(dir() + "/" + claim, text);

  EXPECT_TRUE(Prune(box, kNow).empty());
  std::optional<Claimed> claimed = ClaimNext(box, kNow);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->name, older);
  ASSERT_TRUE(box.Done(*claimed).ok());
  EXPECT_EQ(ClaimNext(box, kNow), std::nullopt);
  EXPECT_TRUE(Prune(box, kNow + std::chrono::hours(24 * 30)).empty());
  EXPECT_EQ(Names(dir()), (std::vector<std::string>{newer, claim}));
  EXPECT_EQ(ReadRaw(dir() + "/" + newer), text);
  EXPECT_EQ(ReadRaw(dir() + "/" + claim), text);
  // Said by each prune, once for each; ClaimNext is quiet.
  ASSERT_EQ(log_.size(), 4u) << testing::PrintToString(log_);
  EXPECT_EQ(log_[0], "outbox: " + newer +
                         " is left for a newer version of crashreport: format version 5 is "
                         "newer than 4");

  // The listing shows it as it is.
  platform::Result<std::vector<Listed>> listed = box.Survey(kNow);
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].newer);
  EXPECT_FALSE((*listed)[0].entry.has_value());
  EXPECT_EQ((*listed)[0].problem, "format version 5 is newer than 4");
}

TEST_F(OutboxTest, PruneKeepsTheNewestWhenThereAreTooMany) {
  Outbox box = OpenRun("run1");
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kMaxEntries + 3; ++i) {
    names.push_back(Keep(box, Message("Crash-" + std::to_string(i), kNow - minutes(600 - i))));
  }
  const std::vector<Dropped> dropped = Prune(box, kNow);
  ASSERT_EQ(dropped.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dropped[i].reason, Dropped::Reason::too_many);
    EXPECT_EQ(dropped[i].name, names[i]);
    EXPECT_EQ(dropped[i].crash_name, "Crash-" + std::to_string(i));
  }
  EXPECT_EQ(List(box), std::vector<std::string>(names.begin() + 3, names.end()));
  EXPECT_TRUE(Prune(box, kNow).empty());
}

TEST_F(OutboxTest, DroppedEntriesAreDescribedByTheirCrash) {
  struct Case {
    Dropped dropped;
    std::string want;
  };
  const Case cases[] = {
      {{Dropped::Reason::too_old, "N1.entry", EntryKind::message, "Crash-Windows-1F2E3D4C", 1,
        Utc(2024, 4, 1, 10, 20, 30, 456), kMaxAge + seconds(1)},
       "outbox: dropped the message for Crash-Windows-1F2E3D4C (N1.entry): seen waiting for more "
       "than 14 days (made 20240401T102030.456Z, tried 1 time)"},
      {{Dropped::Reason::too_old, "N2.entry", EntryKind::filing, "Crash-1", 31,
        Utc(2023, 4, 1, 10, 20, 30, 456), kMaxAge + std::chrono::hours(3)},
       "outbox: dropped the filing of Crash-1 (N2.entry): seen waiting for more than 14 days "
       "(made 20230401T102030.456Z, tried 31 times)"},
      {{Dropped::Reason::too_many, "N3.entry", EntryKind::message, "Crash-2", 1, kNow, seconds(5)},
       "outbox: dropped the message for Crash-2 (N3.entry): more than 500 entries waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.dropped.Describe(), c.want);
  }
}

// A bad/ that is a link leads outside the outbox: nothing is removed or set aside through it.
TEST_F(OutboxTest, ABadFolderThatIsALinkIsNeverUsed) {
  Outbox box = OpenRun("run1");
  const std::string elsewhere = temp_ / "elsewhere";
  stdfs::create_directories(elsewhere);
  WriteRaw(elsewhere + "/old-file.txt", "not the outbox's");
  ASSERT_TRUE(
      platform::fs::SetModified(elsewhere + "/old-file.txt", kNow - std::chrono::days(60)).ok());
  std::error_code no_link;
  stdfs::create_directory_symlink(elsewhere, dir() + "/bad", no_link);
  if (no_link) GTEST_SKIP() << "this system lets no test make a link to a folder";
  const std::string unreadable = "20240101T000000.000Z-0000000000000001.entry";
  WriteRaw(dir() + "/" + unreadable, "garbage");

  Prune(box, kNow);
  EXPECT_EQ(Names(elsewhere), std::vector<std::string>{"old-file.txt"});
  EXPECT_TRUE(stdfs::exists(dir() + "/" + unreadable)) << "left where it was";
}

TEST_F(OutboxTest, PruneLeavesHeldEntriesAloneAndClearsLeftovers) {
  Outbox run1 = OpenRun("run1");
  Outbox run2 = OpenRun("run2");
  Entry old = Message("Crash-held", kNow, 30);
  old.waited = kMaxAge;
  old.seen = kNow - minutes(1);
  Keep(run1, old);
  std::optional<Claimed> held = ClaimNext(run1, kNow);
  ASSERT_TRUE(held.has_value());
  const std::string bad = "20240101T000000.000Z-0000000000000001.entry";
  WriteRaw(dir() + "/" + bad, "garbage");
  // A temporary file whose writer ended goes, however new; one still locked stays, however old.
  WriteRaw(dir() + "/0000000000000001.tmp", "left");
  WriteRaw(dir() + "/0000000000000002.tmp", "being written");
  ASSERT_TRUE(platform::fs::SetModified(dir() + "/0000000000000001.tmp", kNow).ok());
  ASSERT_TRUE(
      platform::fs::SetModified(dir() + "/0000000000000002.tmp", kNow - std::chrono::hours(5))
          .ok());
  platform::Result<platform::fs::FileLock> writing = platform::fs::FileLock::TryLock(
      dir() + "/0000000000000002.tmp", platform::fs::FileLock::Create::no);
  ASSERT_TRUE(writing.ok()) << writing.error().text;

  EXPECT_TRUE(Prune(run2, kNow + std::chrono::hours(2)).empty());
  EXPECT_TRUE(stdfs::exists(held->path));  // waited too long, but a live run holds it
  EXPECT_FALSE(stdfs::exists(dir() + "/0000000000000001.tmp"));
  EXPECT_TRUE(stdfs::exists(dir() + "/0000000000000002.tmp"));
  EXPECT_EQ(Names(dir() + "/bad"), std::vector<std::string>{bad});
  ASSERT_EQ(log_.size(), 2u) << testing::PrintToString(log_);
  EXPECT_EQ(log_[0],
            "outbox: removed 0000000000000001.tmp, left half written by a run that stopped");
  EXPECT_EQ(log_[1].rfind("outbox: " + bad + " cannot be read (not an outbox entry); set aside", 0),
            0u)
      << log_[1];

  // Once its run has ended, the bound applies to it too, at once.
  const std::string path = held->path;
  held.reset();
  const std::vector<Dropped> dropped = Prune(run2, kNow);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].crash_name, "Crash-held");
  EXPECT_EQ(dropped[0].reason, Dropped::Reason::too_old);
  EXPECT_FALSE(stdfs::exists(path));
}

// bad/ keeps what was set aside for the outbox's age bound, counted from when it was set aside.
TEST_F(OutboxTest, PruneEmptiesBadOfWhatWasSetAsideLongAgo) {
  Outbox box = OpenRun("run1");
  const std::string old_entry = "20200101T000000.000Z-0000000000000001.entry";
  WriteRaw(dir() + "/" + old_entry, "garbage");
  EXPECT_EQ(ClaimNext(box, kNow), std::nullopt);  // set aside now, though made in 2020
  const std::string later_entry = "20200101T000000.000Z-0000000000000002.entry";
  WriteRaw(dir() + "/" + later_entry, "garbage");
  EXPECT_EQ(ClaimNext(box, kNow + std::chrono::hours(24)), std::nullopt);
  ASSERT_EQ(Names(dir() + "/bad"), (std::vector<std::string>{old_entry, later_entry}));
  log_.clear();

  EXPECT_TRUE(Prune(box, kNow + kMaxAge).empty());
  EXPECT_EQ(Names(dir() + "/bad").size(), 2u);
  EXPECT_TRUE(Prune(box, kNow + kMaxAge + minutes(1)).empty());
  EXPECT_EQ(Names(dir() + "/bad"), std::vector<std::string>{later_entry});
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "outbox: removed bad/" + old_entry + ", set aside more than 14 days ago");
}

// An outage of three days, with a pass every 15 minutes that tries whatever is due: the backoff
// spaces the tries, and the count of tries drops nothing, however high it grows.
TEST_F(OutboxTest, AnOutageOfThreeDaysDropsNothing) {
  Outbox first = OpenRun("first");
  for (const char* crash : {"Crash-A", "Crash-B", "Crash-C"}) {
    platform::Result<Claimed> own = first.KeepClaimed(Message(crash, kNow));
    ASSERT_TRUE(own.ok());
    ASSERT_TRUE(first.Release(*own, "no answer", kNow).ok());  // the run's own try failed
  }
  Outbox runs = OpenRun("runs");
  int released = 0;
  const Clock::time_point end = kNow + std::chrono::hours(80);
  for (Clock::time_point now = kNow; now <= end; now += minutes(15)) {
    EXPECT_TRUE(Prune(runs, now).empty()) << FormatStamp(now);
    while (std::optional<Claimed> c = ClaimNext(runs, now)) {
      ASSERT_TRUE(runs.Release(*c, "no answer", now).ok());
      ++released;
    }
  }
  EXPECT_EQ(List(runs).size(), 3u);
  // 1 min, 2, 4, ... 256 min, then 6 h between tries: 20 or more in 80 h.
  EXPECT_GE(released, 3 * 19);
  platform::Result<std::vector<Listed>> listed = runs.Survey(end);
  ASSERT_TRUE(listed.ok());
  for (const Listed& item : *listed) {
    ASSERT_TRUE(item.entry.has_value());
    EXPECT_GE(item.entry->tries, 20);
    EXPECT_EQ(Waited(*item.entry, end), std::chrono::hours(80));
  }
  EXPECT_TRUE(log_.empty()) << testing::PrintToString(log_);
}

// The listing shows every entry: those waiting, a claim whose run has ended as waiting too, and
// a live run's claim as being sent; bodies are left out, and nothing changes.
TEST_F(OutboxTest, SurveyShowsClaimsAsWaitingOrBeingSent) {
  Outbox run1 = OpenRun("run1");
  Outbox run2 = OpenRun("run2");
  const std::string waiting = Keep(run1, Message("Crash-waiting", kNow - minutes(3)));
  const std::string abandoned = Keep(run1, Message("Crash-abandoned", kNow - minutes(2)));
  const std::string live = Keep(run1, Filing("Crash-live", kNow - minutes(1), 2));
  WriteRaw(dir() + "/20240101T000000.000Z-0000000000000009.entry", "garbage");
  std::optional<Claimed> first = ClaimNext(run1, kNow);  // Crash-garbage set aside, then waiting
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(run1.Release(*first, "no answer", kNow).ok());
  std::optional<Claimed> ended = ClaimNext(run2, kNow);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->name, abandoned);
  ended.reset();  // its run ended
  platform::Result<Claimed> held = run2.KeepClaimed(Message("Crash-own", kNow));
  ASSERT_TRUE(held.ok());
  const std::vector<std::string> before = Names(dir());

  platform::Result<std::vector<Listed>> listed = run1.Survey(kNow);
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  struct Want {
    std::string crash;
    Listed::State state;
    int tries;
  };
  const Want want[] = {
      {"Crash-waiting", Listed::State::waiting, 1},
      {"Crash-abandoned", Listed::State::waiting, 0},
      {"Crash-live", Listed::State::waiting, 2},
      {"Crash-own", Listed::State::being_sent, 0},
  };
  ASSERT_EQ(listed->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].crash);
    const Listed& item = (*listed)[i];
    ASSERT_TRUE(item.entry.has_value()) << item.problem;
    EXPECT_EQ(item.entry->crash_name, want[i].crash);
    EXPECT_EQ(item.state, want[i].state);
    EXPECT_EQ(item.entry->tries, want[i].tries);
    EXPECT_TRUE(item.entry->body.empty());
  }
  EXPECT_EQ((*listed)[0].name, waiting);
  EXPECT_EQ((*listed)[2].name, live);
  EXPECT_EQ(Names(dir()), before);
  // The listing let go of the lock it tried: the claim left by the run that ended is taken.
  platform::Result<std::optional<Claimed>> taken = run1.ClaimNext(
      kNow, [](const Entry& entry) { return entry.crash_name == "Crash-abandoned"; });
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->name, abandoned);
}

// The webhook URL holds a secret: an entry has no field for it, and a reason given on release
// that names one is written with the URL hidden.
TEST_F(OutboxTest, NoEntryFileHoldsAUrl) {
  Outbox box = OpenRun("run1");
  Entry automation = Message("Crash-Windows-1F2E3D4C", kNow, 4);
  automation.webhook = Webhook::automation;
  for (const Entry& e : {Message("Crash-Windows-1F2E3D4C", kNow), automation,
                         Filing("Crash-Windows-1F2E3D4C", kNow, 2)}) {
    Keep(box, e);
  }
  while (std::optional<Claimed> claimed = ClaimNext(box, kNow)) {
    ASSERT_TRUE(box.Release(*claimed,
                            "post to https://hooks.example.test/services/T000/B000/fake-token "
                            "failed:\nno answer",
                            kNow)
                    .ok());
  }
  const std::vector<std::string> names = Names(dir());
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string content = ReadRaw(dir() + "/" + name);
    ASSERT_NE(content.find("post to <url> failed: no answer"), std::string::npos) << content;
    for (const std::string url_part : {"://", "http", "hooks", "services/", "fake-token"}) {
      EXPECT_EQ(content.find(url_part), std::string::npos) << url_part;
    }
  }
}

// A pass that an administrator starts after an outage takes every entry, whatever its backoff;
// one that waits out the backoff takes only those that are due.
TEST_F(OutboxTest, UrgencyNowClaimsEntriesThatAreNotDue) {
  const Outbox box = OpenRun("run1");
  const struct {
    std::string crash;
    int tries;
    std::chrono::minutes since_try;
    bool due;
  } rows[] = {
      {"Never-Tried", 0, std::chrono::minutes(0), true},
      {"Tried-Once-Long-Ago", 1, std::chrono::minutes(5), true},
      {"Tried-Once-Just-Now", 1, std::chrono::minutes(0), false},
      {"Tried-Often", 12, std::chrono::minutes(30), false},
  };
  for (const auto& row : rows) {
    Entry entry = Message(row.crash, kNow - std::chrono::hours(1), 0);
    if (row.tries > 0) {
      entry.tries = row.tries - 1;
      NoteFailedTry(entry, kNow - row.since_try, "503 Service Unavailable");
    }
    Keep(box, entry);
  }
  for (const Urgency urgency : {Urgency::by_backoff, Urgency::now}) {
    SCOPED_TRACE(urgency == Urgency::now ? "now" : "by backoff");
    std::vector<Claimed> held;
    std::vector<std::string> claimed;
    for (;;) {
      platform::Result<std::optional<Claimed>> next = box.ClaimNext(kNow, {}, urgency);
      ASSERT_TRUE(next.ok()) << next.error().text;
      if (!*next) break;
      claimed.push_back((*next)->entry.crash_name);
      held.push_back(std::move(**next));
    }
    std::vector<std::string> expected;
    for (const auto& row : rows) {
      if (row.due || urgency == Urgency::now) expected.push_back(row.crash);
    }
    std::sort(claimed.begin(), claimed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(claimed, expected);
    // Put back as they were, for the next pass.
    for (Claimed& one : held) ASSERT_TRUE(box.Replace(one, one.entry).ok());
  }
}

}  // namespace
}  // namespace outbox
