// Kept filings retried by a later run: a real outbox and real folders, in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "delivery.h"
#include "kept.h"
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
    for (const char* crash : {"C1", "C3", "C4", "C5"}) {
      Write(Crash(crash) + "/Game.log", std::string("log of ") + crash);
      Write(Crash(crash) + "/Game.dmp", "dump");
    }
    platform::Result<outbox::Outbox> box =
        outbox::Outbox::Open(root_ / "outbox", "00000000000000aa", [](const std::string&) {});
    ASSERT_TRUE(box.ok()) << box.error().text;
    box_.emplace(std::move(*box));
    run_.run_id = "00000000000000bb";
  }

  std::string Crash(const std::string& name) const { return root_ / ("Crashes/" + name); }

  // Keeps a filing of Crashes/<crash> at `dest`, made `age` ago.
  void Keep(const std::string& crash, const std::string& dest, minutes age) {
    outbox::Entry entry;
    entry.kind = outbox::EntryKind::filing;
    entry.made = std::chrono::system_clock::now() - age;
    entry.tries = 1;
    entry.crash_name = crash;
    entry.source = Crash(crash);
    entry.destination = dest;
    ASSERT_TRUE(box_->Keep(entry).ok());
  }

  // The waiting entries' crash names and tries, oldest first.
  std::vector<std::pair<std::string, int>> Waiting() {
    std::vector<std::pair<std::string, int>> waiting;
    platform::Result<std::vector<std::string>> names = box_->List();
    EXPECT_TRUE(names.ok());
    for (const std::string& name : *names) {
      platform::Result<std::string> text = platform::fs::ReadFile(box_->dir() + "/" + name);
      platform::Result<outbox::Entry> entry = outbox::DecodeEntry(*text);
      EXPECT_TRUE(entry.ok());
      waiting.emplace_back(entry->crash_name, entry->tries);
    }
    return waiting;
  }

  testutil::ScopedTempDir root_;
  std::optional<outbox::Outbox> box_;
  RunState run_;
};

TEST_F(RetryKeptFilingsTest, FilesWhatItCanAndDropsOrKeepsTheRest) {
  const std::string repo = root_ / "repo/jdoe";
  const std::string unreachable = path::Join({UnreachableRoot(root_.path()), "jdoe"});
  Write(repo + "/C3/Game.log", "an earlier copy");
  Keep("C1", repo + "/C1", minutes(50));
  Keep("C2", repo + "/C2", minutes(40));  // its crash folder has gone
  Keep("C3", repo + "/C3", minutes(30));  // filed meanwhile
  Keep("C4", path::Join({unreachable, "C4"}), minutes(20));
  Keep("C5", repo + "/C5", minutes(10));  // the run's own, kept just now

  testing::internal::CaptureStderr();
  RetryKeptFilings(*box_, run_, Deadline{}, repo + "/C5");
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(stdfs::is_regular_file(repo + "/C1/Game.log"));
  EXPECT_FALSE(stdfs::exists(repo + "/C1/Game.dmp"));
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

  // The unreachable one waits with one try more; the run's own waits untried.
  EXPECT_EQ(Waiting(), (std::vector<std::pair<std::string, int>>{{"C4", 2}, {"C5", 1}}));

  for (const std::string& line : {
           "outbox: filed C1 into " + repo + "/C1",
           "outbox: dropped the filing of C2: its crash folder " + Crash("C2") + " is gone",
           "outbox: dropped the filing of C3: " + repo + "/C3 already exists",
           std::string("outbox: the filing of C4 waits for a later run: "),
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  EXPECT_EQ(err.find("C5"), std::string::npos) << err;
  // Oldest first.
  EXPECT_LT(err.find("filing C1 into"), err.find("filing C4 into")) << err;
}

TEST_F(RetryKeptFilingsTest, AnOverBudgetStartsNothing) {
  Keep("C1", root_ / "repo/jdoe/C1", minutes(5));
  testing::internal::CaptureStderr();
  RetryKeptFilings(*box_, run_, Deadline{std::chrono::steady_clock::now() - minutes(1)}, "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(stdfs::exists(root_ / "repo"));
  EXPECT_EQ(Waiting(), (std::vector<std::pair<std::string, int>>{{"C1", 1}}));
}

}  // namespace
}  // namespace crashreport
