// Kept filings retried by a later run: a real outbox and real folders, in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "delivery.h"
#include "kept.h"
#include "message.h"
#include "outbox/outbox.h"
#include "platform/fs/fs.h"
#include "platform/path.h"
#include "run_state.h"
#include "scoped_temp_dir.h"

namespace crashreport {
namespace {

namespace stdfs = std::filesystem;
namespace path = platform::path;
using std::chrono::minutes;

void Write(const std::string& file, const std::string& content) {
  stdfs::create_directories(stdfs::path(file).parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// A repository root that cannot be reached now: on Windows a share of a server that is not
// there; elsewhere a root under a link to a mount point that is gone.
std::string UnreachableRoot(const std::string& root) {
  if (path::HostStyle() == path::Style::windows) return R"(\\unreachable-test-srv\share\repo)";
  stdfs::create_directory_symlink(root + "/unmounted", root + "/share");
  return root + "/share/repo";
}

class RetryKeptFilingsTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* crash : {"C1", "C3", "C4", "C5", "C6"}) {
      Write(Crash(crash) + "/Game.log", std::string("log of ") + crash);
      Write(Crash(crash) + "/Game.dmp", "dump");
    }
    stdfs::create_directories(root_ / "repo");
    platform::Result<outbox::Outbox> box =
        outbox::Outbox::Open(root_ / "outbox", "00000000000000aa", [](const std::string&) {});
    ASSERT_TRUE(box.ok()) << box.error().text;
    box_.emplace(std::move(*box));
    run_.run_id = "00000000000000bb";
    run_.settings.repository_root = root_ / "repo";
  }

  std::string Crash(const std::string& name) const { return root_ / ("Crashes/" + name); }

  outbox::Entry Filing(const std::string& crash, const std::string& source, minutes age) {
    outbox::Entry entry;
    entry.kind = outbox::EntryKind::filing;
    entry.made = std::chrono::system_clock::now() - age;
    entry.crash_name = crash;
    entry.source = source;
    entry.destination = root_ / ("elsewhere/" + crash);  // never obeyed
    entry.user = "jdoe";
    return entry;
  }

  // Keeps a filing of Crashes/<crash> (or of `source`), made `age` ago.
  void Keep(const std::string& crash, minutes age, const std::string& source = "") {
    ASSERT_TRUE(box_->Keep(Filing(crash, source.empty() ? Crash(crash) : source, age)).ok());
  }

  // The waiting entries, oldest first.
  std::vector<outbox::Entry> Entries() {
    std::vector<outbox::Entry> entries;
    platform::Result<std::vector<std::string>> names = box_->List();
    EXPECT_TRUE(names.ok());
    for (const std::string& name : *names) {
      platform::Result<std::string> text = platform::fs::ReadFile(box_->dir() + "/" + name);
      platform::Result<outbox::Entry> entry = outbox::DecodeEntry(*text);
      EXPECT_TRUE(entry.ok()) << name;
      if (entry) entries.push_back(*entry);
    }
    return entries;
  }

  // The waiting entries' crash names and tries, oldest first.
  std::vector<std::pair<std::string, int>> Waiting() {
    std::vector<std::pair<std::string, int>> waiting;
    for (const outbox::Entry& entry : Entries())
      waiting.emplace_back(entry.crash_name, entry.tries);
    return waiting;
  }

  // How many entries were set aside in bad/.
  std::size_t SetAside() const {
    std::size_t count = 0;
    for (auto it = stdfs::directory_iterator(root_ / "outbox/bad"); it != stdfs::end(it); ++it) {
      ++count;
    }
    return count;
  }

  // Empties the outbox, for the next row of a table.
  void EmptyOutbox() {
    ASSERT_TRUE(platform::fs::RemoveAll(box_->dir()).ok());
    box_.emplace(
        *outbox::Outbox::Open(root_ / "outbox", "00000000000000aa", [](const std::string&) {}));
  }

  testutil::ScopedTempDir root_;
  std::optional<outbox::Outbox> box_;
  RunState run_;
};

TEST_F(RetryKeptFilingsTest, FilesWhatItCanAndDropsOrLeavesTheRest) {
  const std::string repo = root_ / "repo/jdoe";
  Write(repo + "/C3/Game.log", "an earlier copy");
  Keep("C1", minutes(50));
  Keep("C2", minutes(40));  // its crash folder has gone
  Keep("C3", minutes(30));  // filed meanwhile
  // The run's own, written ahead and held by this run.
  platform::Result<outbox::Claimed> own = box_->KeepClaimed(Filing("C5", Crash("C5"), minutes(0)));
  ASSERT_TRUE(own.ok()) << own.error().text;

  testing::internal::CaptureStderr();
  RetryKeptFilings(*box_, run_, Deadline{});
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(stdfs::is_regular_file(repo + "/C1/Game.log"));
  EXPECT_FALSE(stdfs::exists(repo + "/C1/Game.dmp"));
  EXPECT_FALSE(stdfs::exists(root_ / "elsewhere")) << "the stored destination is never obeyed";
  EXPECT_FALSE(stdfs::exists(repo + "/C2"));
  std::ifstream earlier(repo + "/C3/Game.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "an earlier copy");
  EXPECT_FALSE(stdfs::exists(repo + "/C5"));
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(repo)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"C1", "C3"})) << "no staging folder is left";
  EXPECT_TRUE(Waiting().empty());

  // The destination is worked out with the system's separator.
  std::string said = err;
  std::replace(said.begin(), said.end(), '\\', '/');
  for (const std::string& line : {
           "outbox: filed C1 into " + repo + "/C1",
           "outbox: dropped the filing of C2: its crash folder " + Crash("C2") + " is gone",
           "outbox: dropped the filing of C3: " + repo + "/C3 already exists",
       }) {
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << err;
  }
  EXPECT_EQ(err.find("C5"), std::string::npos) << err;
}

// A root that is missing (a share's mount point while the share is gone) is never made: the
// filing waits, with one try more.
TEST_F(RetryKeptFilingsTest, AMissingRootIsNeverMadeAndTheFilingWaits) {
  for (const std::string& root :
       {std::string(root_ / "unmounted/repo"), UnreachableRoot(root_.path())}) {
    SCOPED_TRACE(root);
    run_.settings.repository_root = root;
    Keep("C4", minutes(20));
    testing::internal::CaptureStderr();
    RetryKeptFilings(*box_, run_, Deadline{});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(stdfs::exists(root_ / "unmounted"));
    EXPECT_NE(err.find("outbox: the filing of C4 waits for a later run: repository root " + root),
              std::string::npos)
        << err;
    EXPECT_EQ(Waiting(), (std::vector<std::pair<std::string, int>>{{"C4", 1}}));
    EmptyOutbox();
  }
}

// A source that is not an absolute path to a folder, or that is a link, is set aside as bad;
// nothing is copied from it.
TEST_F(RetryKeptFilingsTest, AnUnusableSourceIsSetAside) {
  Write(root_ / "Crashes/file", "x");
  struct Case {
    const char* crash;
    std::string source;
  };
  std::vector<Case> cases = {
      {"relative", "Crashes/C6"},
      {"climbing", Crash("C6") + "/../../Crashes/C6/."},
      {"a file", root_ / "Crashes/file"},
  };
  // Where the system lets a test make a link to a folder (not Wine).
  std::error_code no_link;
  stdfs::create_directory_symlink(Crash("C6"), root_ / "Crashes/link", no_link);
  if (!no_link) cases.push_back({"a link", root_ / "Crashes/link"});
  for (const Case& c : cases) Keep(c.crash, minutes(5), c.source);
  testing::internal::CaptureStderr();
  RetryKeptFilings(*box_, run_, Deadline{});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(SetAside(), cases.size()) << err;
  EXPECT_FALSE(stdfs::exists(root_ / "repo/jdoe")) << err;
}

// A filing that carries the message announcing its crash: filed, the entry becomes that message,
// due at once; waiting (the root is missing, or none is configured), the message goes ahead as an
// entry of its own, due at once, and the filing waits alone (with one try more when it was
// tried); set aside (its source is a link or relative), the message still goes ahead. Either way
// the message can be sent now.
TEST_F(RetryKeptFilingsTest, AFilingsMessageIsDueAtOnceWhateverBecomesOfTheFiling) {
  using Left = std::vector<std::pair<outbox::EntryKind, int>>;  // kind and tries (kept at 2)
  struct Row {
    const char* name;
    std::string root;
    std::string source;
    Left left;
  } rows[] = {
      {"filed", root_ / "repo", Crash("C1"), {{outbox::EntryKind::message, 0}}},
      {"waits for its root",
       root_ / "unmounted/repo",
       Crash("C1"),
       {{outbox::EntryKind::message, 0}, {outbox::EntryKind::filing, 3}}},
      {"waits for a root to be configured",
       "",
       Crash("C1"),
       {{outbox::EntryKind::message, 0}, {outbox::EntryKind::filing, 2}}},
      {"set aside", root_ / "repo", "Crashes/C1", {{outbox::EntryKind::message, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    run_.settings.repository_root = row.root;
    outbox::Entry filing = Filing("C1", row.source, minutes(10));
    filing.with_message = true;
    filing.webhook = outbox::Webhook::automation;
    filing.body = "{\"text\":\"C1\"}";
    filing.tries = 2;
    ASSERT_TRUE(box_->Keep(filing).ok());

    testing::internal::CaptureStderr();
    RetryKeptFilings(*box_, run_, Deadline{});
    const std::string err = testing::internal::GetCapturedStderr();

    Left left;
    bool message_due = false;
    for (const outbox::Entry& entry : Entries()) {
      left.emplace_back(entry.kind, entry.tries);
      if (entry.kind == outbox::EntryKind::message) {
        EXPECT_EQ(entry.body, filing.body);
        EXPECT_EQ(entry.webhook, outbox::Webhook::automation);
        message_due = outbox::Due(entry, std::chrono::system_clock::now());
      } else {
        EXPECT_FALSE(entry.with_message) << "the message is not kept twice";
      }
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, row.left) << err;
    EXPECT_TRUE(message_due) << err;
    EmptyOutbox();
  }
}

// A run that knew no user name filed straight into the root, and so does its kept filing; the
// stored destination's folders are never taken for a user.
TEST_F(RetryKeptFilingsTest, AFilingKeptWithoutAUserGoesStraightIntoTheRoot) {
  outbox::Entry filing = Filing("C1", Crash("C1"), minutes(5));
  filing.user = "";
  filing.destination = root_ / "repo/C1";
  ASSERT_TRUE(box_->Keep(filing).ok());
  testing::internal::CaptureStderr();
  RetryKeptFilings(*box_, run_, Deadline{});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stdfs::is_regular_file(root_ / "repo/C1/Game.log")) << err;
  EXPECT_FALSE(stdfs::exists(root_ / "repo/repo")) << err;
  EXPECT_TRUE(Waiting().empty());
}

// A kept filing goes under the name its run chose, which its stored destination ends in: the
// crash folder's name was taken by an older crash, which stays as it is. A name its run chose
// that is there now is its own copy (a run killed before it could say so): the filing is over.
TEST_F(RetryKeptFilingsTest, AKeptFilingGoesUnderTheNameItsRunChose) {
  const std::string repo = root_ / "repo/jdoe";
  Write(repo + "/C1/Game.log", "an older crash of the same name");
  Write(repo + "/C3 (2)/Game.log", "its own copy, published by a run killed then");
  outbox::Entry second = Filing("C1", Crash("C1"), minutes(20));
  second.destination = root_ / "elsewhere/C1 (2)";
  ASSERT_TRUE(box_->Keep(second).ok());
  outbox::Entry published = Filing("C3", Crash("C3"), minutes(10));
  published.destination = root_ / "elsewhere/C3 (2)";
  ASSERT_TRUE(box_->Keep(published).ok());

  testing::internal::CaptureStderr();
  RetryKeptFilings(*box_, run_, Deadline{});
  const std::string err = testing::internal::GetCapturedStderr();

  std::ifstream older(repo + "/C1/Game.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}),
            "an older crash of the same name");
  std::ifstream filed(repo + "/C1 (2)/Game.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(filed), {}), "log of C1") << err;
  EXPECT_FALSE(stdfs::exists(repo + "/C3")) << err;
  EXPECT_FALSE(stdfs::exists(root_ / "elsewhere"));
  EXPECT_TRUE(Waiting().empty()) << err;
  std::string said = err;
  std::replace(said.begin(), said.end(), '\\', '/');
  EXPECT_NE(said.find("outbox: filed C1 into " + repo + "/C1 (2)"), std::string::npos) << err;
  EXPECT_NE(said.find("outbox: dropped the filing of C3: " + repo + "/C3 (2) already exists"),
            std::string::npos)
      << err;
}

// The groups' folder's name is the share's own: a kept filing of a crash folder of that name,
// for a user of that name, goes where the run would have filed it, "_groups" for both, whether
// its run stored that name or (a version that did not reserve it) the crash folder's own.
TEST_F(RetryKeptFilingsTest, TheGroupsFoldersNameIsFiledWithAnUnderscore) {
  for (const char* stored : {"_groups", ".groups"}) {
    SCOPED_TRACE(stored);
    EmptyOutbox();
    const std::string crash = root_ / "Crashes/.groups";
    Write(crash + "/Game.log", "log of .groups");
    outbox::Entry entry = Filing(".groups", crash, minutes(5));
    entry.user = ".groups";
    entry.destination = root_ / (std::string("repo/_groups/") + stored);
    EXPECT_EQ(KeptFilingDestination(entry, root_ / "repo"),
              path::Join({root_ / "repo", "_groups", "_groups"}));
    EXPECT_FALSE(UnusableKeptName(entry).has_value());
    ASSERT_TRUE(box_->Keep(entry).ok());
    testing::internal::CaptureStderr();
    RetryKeptFilings(*box_, run_, Deadline{});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(stdfs::is_regular_file(root_ / "repo/_groups/_groups/Game.log")) << err;
    EXPECT_FALSE(stdfs::exists(root_ / "repo/.groups")) << err;
    EXPECT_FALSE(stdfs::exists(root_ / "repo/_groups/.groups")) << err;
    EXPECT_TRUE(Waiting().empty()) << err;
    stdfs::remove_all(root_ / "repo/_groups");
  }
}

// A stored name that its run could not have chosen for its crash folder (a crafted entry) is not
// filed under: the entry is set aside, and nothing is made in the repository.
TEST_F(RetryKeptFilingsTest, AStoredNameNotChosenForItsCrashFolderIsSetAside) {
  // Each for a crash folder of its own: a run tries one filing of a crash folder at most.
  const std::vector<std::string> names = {
      "..",     "C3", ".partial-0123456789abcdef", ".partial-0123456789abcdef.lock", "S4 (02)",
      "S5 (1)", "",
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string crash = "S" + std::to_string(i);
    Write(Crash(crash) + "/Game.log", "log of " + crash);
    outbox::Entry entry = Filing(crash, Crash(crash), minutes(5));
    entry.destination = names[i].empty() ? "" : root_ / ("elsewhere/" + names[i]);
    ASSERT_TRUE(box_->Keep(entry).ok());
  }
  testing::internal::CaptureStderr();
  RetryKeptFilings(*box_, run_, Deadline{});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Waiting().empty()) << err;
  EXPECT_EQ(SetAside(), names.size()) << err;
  EXPECT_FALSE(stdfs::exists(root_ / "repo/jdoe")) << err;
  EXPECT_FALSE(stdfs::exists(root_ / "elsewhere")) << err;
}

// A user folder on the share that is a link refuses the filing for good: it is dropped, not
// kept, and nothing is made or cleared where the link leads.
TEST_F(RetryKeptFilingsTest, AUserFolderThatIsALinkRefusesTheFiling) {
  std::error_code no_link;
  const std::string elsewhere = root_ / "elsewhere";
  stdfs::create_directories(elsewhere + "/.partial-00000000000000aa");
  stdfs::create_directory_symlink(elsewhere, root_ / "repo/jdoe", no_link);
  if (no_link) GTEST_SKIP() << "this system makes no link to a folder: " << no_link.message();
  ASSERT_TRUE(platform::fs::SetModified(elsewhere + "/.partial-00000000000000aa",
                                        std::chrono::system_clock::now() - std::chrono::hours(48))
                  .ok());
  Keep("C1", minutes(5));
  testing::internal::CaptureStderr();
  RetryKeptFilings(*box_, run_, Deadline{});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Waiting().empty()) << err;
  EXPECT_NE(err.find("outbox: dropped the filing of C1: the user folder " +
                     path::Join({root_ / "repo", "jdoe"}) + " is a link"),
            std::string::npos)
      << err;
  std::vector<std::string> there;
  for (const auto& e : stdfs::directory_iterator(elsewhere)) {
    there.push_back(e.path().filename().string());
  }
  EXPECT_EQ(there, std::vector<std::string>{".partial-00000000000000aa"});
}

// The message a kept filing carries goes ahead with a line that says why its crash is not filed:
// yet, while the filing waits; at all, when the filing is refused. Once filed, it goes as it was.
TEST_F(RetryKeptFilingsTest, TheMessageOfAFilingNotMadeSaysWhy) {
  const platform::Result<std::string> body =
      build_json(Message{"", "jdoe", "WS-01", "A!B()", "17", "file:" + root_ / "repo/jdoe/C1", {}});
  ASSERT_TRUE(body.ok());
  const std::string user_folder = path::Join({root_ / "repo", "jdoe"});
  struct Row {
    const char* what;
    std::string root;
    bool link;  // the user folder is a link
    std::string note;
  };
  std::vector<Row> rows = {
      {"filed", root_ / "repo", false, ""},
      {"waits for its root", root_ / "unmounted/repo", false,
       "Not filed yet: repository root " + root_ / "unmounted/repo" +
           " does not exist; it will be filed when the share allows."},
  };
  std::error_code no_link;
  stdfs::create_directory_symlink(root_ / "elsewhere", root_ / "probe-link", no_link);
  if (!no_link) {
    rows.push_back({"refused: its user folder is a link", root_ / "repo", true,
                    "Not filed: the user folder " + user_folder + " is a link."});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    stdfs::remove_all(root_ / "repo/jdoe");
    if (row.link) stdfs::create_directory_symlink(root_ / "elsewhere", root_ / "repo/jdoe");
    run_.settings.repository_root = row.root;
    outbox::Entry filing = Filing("C1", Crash("C1"), minutes(10));
    filing.with_message = true;
    filing.body = *body;
    ASSERT_TRUE(box_->Keep(filing).ok());
    testing::internal::CaptureStderr();
    RetryKeptFilings(*box_, run_, Deadline{});
    const std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::string> bodies;
    for (const outbox::Entry& entry : Entries()) {
      if (entry.kind == outbox::EntryKind::message) bodies.push_back(entry.body);
    }
    ASSERT_EQ(bodies.size(), 1u) << err;
    EXPECT_EQ(bodies[0], row.note.empty() ? *body : AddNote(*body, row.note)) << err;
    EXPECT_TRUE(nlohmann::json::accept(bodies[0])) << bodies[0];
    EmptyOutbox();
  }
}

TEST_F(RetryKeptFilingsTest, AnOverBudgetStartsNothing) {
  Keep("C1", minutes(5));
  testing::internal::CaptureStderr();
  RetryKeptFilings(*box_, run_, Deadline{std::chrono::steady_clock::now() - minutes(1)});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(stdfs::exists(root_ / "repo/jdoe"));
  EXPECT_EQ(Waiting(), (std::vector<std::pair<std::string, int>>{{"C1", 0}}));
}

}  // namespace
}  // namespace crashreport
