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
    return claimed.ok() ? *claimed : std::nullopt;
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
  WriteRaw(dir() + "/" + entry + ".claimed-20240501T120000.000Z-run2",
           EncodeEntry(Message("Crash-B", kNow)));
  WriteRaw(dir() + "/notes.txt", "x");
  stdfs::create_directories(dir() + "/folder.entry");
  EXPECT_EQ(List(box), std::vector<std::string>{entry});
  std::optional<Claimed> claimed = ClaimNext(box, kNow);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->entry.crash_name, "Crash-A");
  EXPECT_EQ(ClaimNext(box, kNow), std::nullopt);
}

TEST_F(OutboxTest, ClaimDoneAndPutBack) {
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

  // Delivered: gone. To be tried again: back under its name with one try more.
  ASSERT_TRUE(box.Done(*first).ok());
  platform::Result<void> back = box.PutBack(*second);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(Names(dir()), std::vector<std::string>{b});
  std::optional<Claimed> again = ClaimNext(box, kNow + seconds(1));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->name, b);
  EXPECT_EQ(again->entry.tries, 4);
  EXPECT_EQ(again->entry.source, Filing("Crash-B", kNow).source);
  EXPECT_EQ(again->entry.made, Utc(2024, 5, 1, 10, 0, 0));
  ASSERT_TRUE(box.Done(*again).ok());
  EXPECT_TRUE(Names(dir()).empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(OutboxTest, TwoRunsNeverHoldTheSameEntry) {
  Outbox run1 = OpenRun("run1");
  Outbox run2 = OpenRun("run2");
  std::set<std::string> kept;
  for (int i = 0; i < 10; ++i) kept.insert(Keep(run1, Message("Crash-" + std::to_string(i), kNow)));
  std::set<std::string> claimed;
  for (int turn = 0;; ++turn) {
    std::optional<Claimed> c = ClaimNext(turn % 2 == 0 ? run1 : run2, kNow);
    if (!c) break;
    EXPECT_TRUE(claimed.insert(c->name).second) << "claimed twice: " << c->name;
  }
  EXPECT_EQ(claimed, kept);
  EXPECT_EQ(ClaimNext(run1, kNow), std::nullopt);
  EXPECT_EQ(ClaimNext(run2, kNow), std::nullopt);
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

TEST_F(OutboxTest, AnAbandonedClaimIsTakenAgainAfterTenMinutes) {
  Outbox killed = OpenRun("killed");
  Outbox later = OpenRun("later");
  const std::string name = Keep(killed, Message("Crash-A", kNow, 2));
  std::optional<Claimed> held = ClaimNext(killed, kNow);
  ASSERT_TRUE(held.has_value());

  struct Case {
    std::string what;
    Clock::time_point at;
    bool taken;
  };
  const Case cases[] = {
      {"one minute later", kNow + minutes(1), false},
      {"just under ten minutes later", kNow + minutes(10) - milliseconds(1), false},
      {"a clock a little behind", kNow - minutes(9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ClaimNext(later, c.at), std::nullopt);
  }
  std::optional<Claimed> taken = ClaimNext(later, kNow + minutes(10));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->name, name);
  EXPECT_EQ(taken->entry.tries, 2);
  EXPECT_EQ(stdfs::path(taken->path).filename().string(),
            name + ".claimed-20240501T121000.000Z-later");
  // The killed run's claim is no longer there to finish.
  EXPECT_FALSE(killed.Done(*held).ok());
  ASSERT_TRUE(later.PutBack(*taken).ok());
  EXPECT_EQ(List(later), std::vector<std::string>{name});

  // A claim from a clock far ahead is abandoned too, as is one whose time cannot be read.
  std::optional<Claimed> ahead = ClaimNext(killed, kNow + std::chrono::hours(24));
  ASSERT_TRUE(ahead.has_value());
  std::optional<Claimed> back_in_time = ClaimNext(later, kNow);
  ASSERT_TRUE(back_in_time.has_value());
  EXPECT_EQ(back_in_time->entry.tries, 3);
  stdfs::rename(back_in_time->path, dir() + "/" + name + ".claimed-garbled");
  std::optional<Claimed> garbled = ClaimNext(killed, kNow);
  ASSERT_TRUE(garbled.has_value());
  EXPECT_EQ(garbled->name, name);
}

TEST_F(OutboxTest, BadEntriesAreSetAsideAndNeverStopTheOthers) {
  Outbox box = OpenRun("run1");
  const std::string whole = EncodeEntry(Message("Crash-A", kNow));
  std::string future = whole;
  future.replace(future.find(" 1\n"), 3, " 2\n");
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
      {"20240101T000000.000Z-0000000000000004.entry", future, "format version 2 is newer than 1"},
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

TEST_F(OutboxTest, PruneDropsWhatIsTriedTooOftenOrTooOld) {
  Outbox box = OpenRun("run1");
  struct Case {
    std::string crash;
    Entry entry;
    std::optional<Dropped::Reason> dropped;
  };
  const Case cases[] = {
      {"Crash-19-tries", Message("Crash-19-tries", kNow, 19), std::nullopt},
      {"Crash-20-tries", Message("Crash-20-tries", kNow, 20), Dropped::Reason::tried_too_often},
      {"Crash-25-tries", Filing("Crash-25-tries", kNow, 25), Dropped::Reason::tried_too_often},
      {"Crash-14-days", Message("Crash-14-days", kNow - kMaxAge), std::nullopt},
      {"Crash-older", Message("Crash-older", kNow - kMaxAge - milliseconds(1)),
       Dropped::Reason::too_old},
      {"Crash-old-filing", Filing("Crash-old-filing", kNow - kMaxAge - std::chrono::hours(1), 1),
       Dropped::Reason::too_old},
      {"Crash-ahead", Message("Crash-ahead", kNow + std::chrono::hours(24 * 30)), std::nullopt},
  };
  std::map<std::string, std::string> names;
  for (const Case& c : cases) names[c.crash] = Keep(box, c.entry);

  const std::vector<Dropped> dropped = Prune(box, kNow);
  std::map<std::string, Dropped::Reason> got;
  for (const Dropped& d : dropped) got[d.crash_name] = d.reason;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crash);
    const auto it = got.find(c.crash);
    if (c.dropped) {
      ASSERT_NE(it, got.end());
      EXPECT_EQ(it->second, *c.dropped);
      EXPECT_FALSE(stdfs::exists(dir() + "/" + names[c.crash]));
    } else {
      EXPECT_EQ(it, got.end());
      EXPECT_TRUE(stdfs::exists(dir() + "/" + names[c.crash]));
    }
  }
  EXPECT_EQ(dropped.size(), 4u);
  EXPECT_EQ(List(box).size(), 3u);
  // Nothing else in the folder: dropped means removed.
  EXPECT_EQ(Names(dir()).size(), 3u);
  EXPECT_TRUE(Prune(box, kNow).empty());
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
      {{Dropped::Reason::tried_too_often, "N1.entry", EntryKind::message, "Crash-Windows-1F2E3D4C",
        20, kNow},
       "outbox: dropped the message for Crash-Windows-1F2E3D4C (N1.entry): tried 20 times"},
      {{Dropped::Reason::too_old, "N2.entry", EntryKind::filing, "Crash-1", 0,
        Utc(2024, 4, 1, 10, 20, 30, 456)},
       "outbox: dropped the filing of Crash-1 (N2.entry): made 20240401T102030.456Z, more than 14 "
       "days ago"},
      {{Dropped::Reason::too_many, "N3.entry", EntryKind::message, "Crash-2", 1, kNow},
       "outbox: dropped the message for Crash-2 (N3.entry): more than 500 entries waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.dropped.Describe(), c.want);
  }
}

TEST_F(OutboxTest, PruneLeavesHeldEntriesAloneAndClearsLeftovers) {
  Outbox run1 = OpenRun("run1");
  Outbox run2 = OpenRun("run2");
  Keep(run1, Message("Crash-held", kNow, 30));
  std::optional<Claimed> held = ClaimNext(run1, kNow);
  ASSERT_TRUE(held.has_value());
  const std::string bad = "20240101T000000.000Z-0000000000000001.entry";
  WriteRaw(dir() + "/" + bad, "garbage");
  WriteRaw(dir() + "/0000000000000001.tmp", "stale");
  WriteRaw(dir() + "/0000000000000002.tmp", "fresh");
  ASSERT_TRUE(platform::fs::SetModified(dir() + "/0000000000000001.tmp", kNow - minutes(11)).ok());
  ASSERT_TRUE(platform::fs::SetModified(dir() + "/0000000000000002.tmp", kNow - minutes(1)).ok());

  EXPECT_TRUE(Prune(run2, kNow).empty());
  EXPECT_TRUE(stdfs::exists(held->path));  // tried too often, but another run holds it
  EXPECT_FALSE(stdfs::exists(dir() + "/0000000000000001.tmp"));
  EXPECT_TRUE(stdfs::exists(dir() + "/0000000000000002.tmp"));
  EXPECT_EQ(Names(dir() + "/bad"), std::vector<std::string>{bad});
  ASSERT_EQ(log_.size(), 2u) << testing::PrintToString(log_);
  EXPECT_EQ(log_[0],
            "outbox: removed 0000000000000001.tmp, left half written by a run that stopped");
  EXPECT_EQ(log_[1].rfind("outbox: " + bad + " cannot be read (not an outbox entry); set aside", 0),
            0u)
      << log_[1];

  // Once the claim is abandoned, the bound applies to it too.
  const std::vector<Dropped> dropped = Prune(run2, kNow + kAbandonedAfter);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].crash_name, "Crash-held");
  EXPECT_EQ(dropped[0].reason, Dropped::Reason::tried_too_often);
  EXPECT_FALSE(stdfs::exists(held->path));
}

// The webhook URL holds a secret: an entry has no field for it, so no entry file holds one.
TEST_F(OutboxTest, NoEntryFileHoldsAUrl) {
  Outbox box = OpenRun("run1");
  Entry automation = Message("Crash-Windows-1F2E3D4C", kNow, 4);
  automation.webhook = Webhook::automation;
  for (const Entry& e : {Message("Crash-Windows-1F2E3D4C", kNow), automation,
                         Filing("Crash-Windows-1F2E3D4C", kNow, 2)}) {
    Keep(box, e);
  }
  std::optional<Claimed> claimed = ClaimNext(box, kNow);
  ASSERT_TRUE(claimed.has_value());
  ASSERT_TRUE(box.PutBack(*claimed).ok());
  const std::vector<std::string> names = Names(dir());
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string content = ReadRaw(dir() + "/" + name);
    ASSERT_FALSE(content.empty());
    for (const std::string url_part : {"://", "http", "hooks", "services/"}) {
      EXPECT_EQ(content.find(url_part), std::string::npos) << url_part;
    }
  }
}

}  // namespace
}  // namespace outbox
