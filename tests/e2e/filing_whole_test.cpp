// End-to-end tests of filing a crash whole or not at all: the copy is made in a staging folder
// and published by one rename, and a filing that failed for a cause that may pass is kept in the
// outbox and made by a later run. Against shares that go away and come back, a full disk, a run
// killed in the middle of its copy, two runs filing one crash, and readers of the share.
//
// Each test runs the native program and, with CRTEST_E2E_PROGRAM, the Windows program under
// Wine, where the share is a UNC path (\\server\share) that Wine maps to a folder of the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "open_hold.h"
#include "receiver.h"
#include "tmpfs_mount.h"

namespace {

namespace stdfs = std::filesystem;
using harness::FilesInOutbox;
using harness::ProgramPath;
using harness::Workspace;
using nlohmann::json;
using testutil::HasLogLine;

constexpr const char* kHookPath = "/services/T0FILING/B0FILING/filing-whole-tok";
constexpr const char* kUser = "jdoe";

// How many of the log lines in `err` start with `start`.
std::size_t CountLogLines(const std::string& err, const std::string& start) {
  const std::vector<std::string> lines = testutil::UnstampedLines(err);
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.starts_with(start); }));
}

// A crash folder `name` beside the workspace's own: a dump, which is never filed, a log, and a
// folder of `files` files of `size` bytes each, every one of its own content.
std::string MakeCrash(const Workspace& ws, const std::string& name, int files = 2,
                      std::size_t size = 1000) {
  const std::string dir = ws.root / ("Crashes/" + name);
  harness::WriteFile(dir + "/Minidump.dmp", "MDMP dump bytes of " + name);
  harness::WriteFile(dir + "/Game.log", "log of " + name + "\n");
  for (int i = 0; i < files; ++i) {
    std::string content(size, static_cast<char>('a' + i % 26));
    content.replace(0, std::min(size, name.size()), name.substr(0, size));
    harness::WriteFile(dir + "/Data/part" + std::to_string(i) + ".bin", content);
  }
  return dir;
}

// Every entry under `dir` (not following links), by its path relative to `dir`: "name/" for a
// folder, "name" for anything else; the dumps left out. Empty when `dir` is not there.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    std::string name = stdfs::relative(it->path(), dir).generic_string();
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, "dmp") == 0) continue;
    names.push_back(it->is_directory() ? name + "/" : name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Checks that `dest` is a whole copy of the crash folder `crash_dir`: the same tree without the
// dumps, each file with the same bytes.
void ExpectFiledWhole(const std::string& crash_dir, const std::string& dest) {
  SCOPED_TRACE("copy of " + crash_dir + " at " + dest);
  const std::vector<std::string> names = Listing(crash_dir);
  ASSERT_EQ(Listing(dest), names);
  for (const std::string& name : names) {
    if (name.ends_with("/")) continue;
    EXPECT_TRUE(harness::ReadFile(dest + "/" + name) == harness::ReadFile(crash_dir + "/" + name))
        << name << " differs";
  }
}

// Each file's size under `dir`, by its path relative to `dir`; empty when `dir` is not there.
std::map<std::string, std::uintmax_t> Sizes(const std::string& dir) {
  std::map<std::string, std::uintmax_t> sizes;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    std::error_code size_ec;
    const std::uintmax_t size = it->file_size(size_ec);
    if (it->is_regular_file()) {
      sizes[stdfs::relative(it->path(), dir).generic_string()] = size_ec ? 0 : size;
    }
  }
  return sizes;
}

// True for a name of the staging form ".partial-<16 lowercase hex digits>".
bool IsStagingName(const std::string& name) {
  constexpr std::string_view kMark = ".partial-";
  if (name.size() != kMark.size() + 16 || !name.starts_with(kMark)) return false;
  const std::string digits = name.substr(kMark.size());
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The staging folders in `folder`, by name; none when the folder is not there.
std::vector<std::string> StagingFolders(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(folder, ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsStagingName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The link target inside the message text "... copy <LINK|this link> ...".
std::string LinkIn(const json& request) {
  return receiver::LinkInText(json::parse(request.at("body").get<std::string>()).at("text"));
}

// How many messages the webhook received whose link names the crash folder `crash`.
int MessagesFor(const std::string& record, const std::string& crash) {
  int count = 0;
  for (const json& request : receiver::ReadRecords(record)) {
    const std::string link = LinkIn(request);
    if (link.size() > crash.size() &&
        link.compare(link.size() - crash.size() - 1, std::string::npos, "/" + crash) == 0) {
      ++count;
    }
  }
  return count;
}

std::string RandomHex(int digits) {
  std::random_device random;
  std::string hex;
  while (static_cast<int>(hex.size()) < digits) hex += "0123456789abcdef"[random() % 16];
  return hex;
}

// A repository share that is down until BringUp(): the repository root lies under a link to a
// folder that is not there yet, as a mount point's link is while its share is gone. Natively the
// link is `ws.root/share`; under Wine it is the UNC mapping `dosdevices/unc/<server>/share` of
// the Wine prefix, so that the program reaches the root as \\<server>\share\CrashReportRepository.
// The server's name is the test's own; what the object made in the prefix goes with it.
class Share {
 public:
  explicit Share(const Workspace& ws) : target_(ws.root / "mounted") {
    if (!harness::ProgramIsWindows()) {
      link_ = ws.root / "share";
      stdfs::create_directory_symlink(target_, link_);
      return;
    }
    unc_ = harness::WinePrefix() + "/dosdevices/unc";
    server_ = "srv" + RandomHex(12);
    // Other tests may make or remove the unc folder meanwhile: try again when it went away
    // between the making of its parts.
    std::error_code ec;
    for (int i = 0; i < 10; ++i) {
      stdfs::create_directories(unc_ + "/" + server_, ec);
      if (!ec) break;
    }
    link_ = unc_ + "/" + server_ + "/share";
    stdfs::create_directory_symlink(target_, link_);
  }
  ~Share() {
    std::error_code ec;
    stdfs::remove(link_, ec);
    if (server_.empty()) return;
    stdfs::remove(unc_ + "/" + server_, ec);
    // Removed only when empty, that is when no other test has a server there.
    stdfs::remove(unc_, ec);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // The share is mounted, with the repository root on it.
  void BringUp() const { harness::MakeDirs(target_ + "/CrashReportRepository"); }

  // The repository root as the program is told it.
  std::string Root() const {
    if (server_.empty()) return link_ + "/CrashReportRepository";
    return "\\\\" + server_ + "\\share\\CrashReportRepository";
  }
  // The user's folder on the host, where the copies go.
  std::string UserFolder() const { return target_ + "/CrashReportRepository/" + kUser; }
  // Where the crash folder `crash` is filed, on the host.
  std::string Dest(const std::string& crash) const { return UserFolder() + "/" + crash; }
  // The same folder as the program names it in its log lines.
  std::string ProgramDest(const std::string& crash) const {
    return server_.empty() ? Root() + "/" + kUser + "/" + crash
                           : Root() + "\\" + kUser + "\\" + crash;
  }
  // The link to it in the message: "file:" and the path with '/' for '\'.
  std::string Link(const std::string& crash) const {
    std::string link = "file:" + ProgramDest(crash);
    std::replace(link.begin(), link.end(), '\\', '/');
    return link;
  }

 private:
  std::string target_;
  std::string link_;
  std::string unc_;
  std::string server_;
};

class FilingWholeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_ = receivers_.Start("ok");
    ASSERT_FALSE(hook_.port.empty());
  }

  // Runs the program on the crash folder `crash_dir` against the webhook stand-in, filing into
  // `root` (as the program is told it) unless it is empty.
  harness::ProcessResult Run(const Workspace& ws, const std::string& crash_dir,
                             const std::string& root = "") {
    harness::EnvChanges env = {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kHookPath}};
    if (!root.empty()) env.emplace_back("CRASHREPORT_REPOSITORY_ROOT", root);
    env.emplace_back("STANDIN_REPORT", "none");
    return harness::RunProgram(ws, {ProgramPath(crash_dir)}, env, std::chrono::seconds(300));
  }
  // Starts the program on `crash_dir` in the background, filing into the workspace repository.
  std::unique_ptr<harness::BackgroundProcess> Start(const Workspace& ws,
                                                    const std::string& crash_dir) {
    return harness::StartProgram(
        ws, {ProgramPath(crash_dir)},
        {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kHookPath}, {"STANDIN_REPORT", "none"}});
  }
  std::size_t Messages() const { return receiver::ReadRecords(hook_.record).size(); }

  receiver::Receivers receivers_;
  receiver::Server hook_;
};

// The share is gone for three runs, each with a crash of its own, then back: the fourth run
// files its own crash and the three kept ones, each whole and once, and posts only its own
// message. Under Wine the root is a UNC path whose share is missing, then present.
TEST_F(FilingWholeTest, ShareOutageKeepsEveryFilingAndTheRunAfterFilesThemAll) {
  Workspace ws;
  Share share(ws);
  std::vector<std::string> crashes;
  for (int i = 0; i < 3; ++i) {
    crashes.push_back("Crash-Windows-0A0" + std::to_string(i));
    SCOPED_TRACE("while the share is down: " + crashes.back());
    const std::string crash_dir = MakeCrash(ws, crashes.back());
    // The kept filings are tried again by this run, as if their backoff had passed.
    harness::MakeDue(ws.outbox);
    const auto result = Run(ws, crash_dir, share.Root());
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The root is on the share: the run never makes it.
    EXPECT_NE(result.err.find("repository root " + share.Root() + " "), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("copy to "), std::string::npos) << result.err;
    EXPECT_TRUE(HasLogLine(result.err, "filing kept in the outbox; a later run will retry it"))
        << result.err;
    // The kept filings of earlier runs wait too, and nothing is posted for them.
    EXPECT_EQ(CountLogLines(result.err, "outbox: the filing of "), static_cast<std::size_t>(i))
        << result.err;
    EXPECT_EQ(FilesInOutbox(ws).size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(Messages(), static_cast<std::size_t>(i + 1));
    // The message keeps its link and says why the crash is not filed yet.
    const json posted = receiver::ReadRecords(hook_.record).back();
    EXPECT_EQ(LinkIn(posted), share.Link(crashes.back()));
    const std::string text = json::parse(posted.at("body").get<std::string>()).at("text");
    EXPECT_NE(text.find("Not filed yet: repository root " + share.Root() + " "), std::string::npos)
        << text;
    EXPECT_NE(text.find("; it will be filed when the share allows."), std::string::npos) << text;
  }

  share.BringUp();
  harness::MakeDue(ws.outbox);
  crashes.push_back("Crash-Windows-0B00");
  const auto result = Run(ws, MakeCrash(ws, crashes.back()), share.Root());
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(HasLogLine(result.err, "filed the crash folder at " + share.ProgramDest(crashes[3])))
      << result.err;
  // The kept ones oldest first.
  std::size_t last = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string line =
        "outbox: filed " + crashes[i] + " into " + share.ProgramDest(crashes[i]);
    EXPECT_TRUE(HasLogLine(result.err, line)) << result.err;
    EXPECT_NE(result.err.find("outbox: filing " + crashes[i] + " into " +
                              share.ProgramDest(crashes[i]) + ", kept "),
              std::string::npos)
        << result.err;
    const std::size_t at = result.err.find(line);
    EXPECT_GT(at, last) << line;
    last = at;
  }
  for (const std::string& crash : crashes) {
    SCOPED_TRACE(crash);
    ExpectFiledWhole(ws.root / ("Crashes/" + crash), share.Dest(crash));
    EXPECT_EQ(MessagesFor(hook_.record, crash), 1);
  }
  EXPECT_EQ(Messages(), 4u);
  EXPECT_EQ(LinkIn(receiver::ReadRecords(hook_.record).back()), share.Link(crashes[3]));
  EXPECT_EQ(FilesInOutbox(ws), std::vector<std::string>{});
  EXPECT_EQ(StagingFolders(share.UserFolder()), std::vector<std::string>{});
  // A run after that has nothing left to file.
  const auto after = Run(ws, MakeCrash(ws, "Crash-Windows-0C00"), share.Root());
  EXPECT_EQ(after.err.find("outbox: filing "), std::string::npos) << after.err;
}

// A run killed in the middle of its copy leaves its staging folder and nothing under the
// destination's name; it had written its filing and its message ahead into the outbox. A later
// run into the same user folder removes that staging folder at once, however young, because its
// lock is free now that its run has ended; it leaves alone a staging folder with no lock file
// that is less than a day old, and anything that only looks like a staging folder. It then files
// the killed crash whole from the outbox and announces it once.
TEST_F(FilingWholeTest, KilledRunLeavesNoCopyAndItsStagingIsClearedLater) {
  Workspace ws;
  // Large enough that the copy, which flushes each file, outlasts the test's poll by far.
  const std::string killed = MakeCrash(ws, "Crash-Windows-0D00", 3, std::size_t{64} << 20);
  const std::string user_folder = ws.repository + "/" + kUser;
  const std::string dest = user_folder + "/Crash-Windows-0D00";

  auto run = Start(ws, killed);
  std::vector<std::string> staging;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (staging.empty() && !harness::Exists(dest) && std::chrono::steady_clock::now() < give_up) {
    staging = StagingFolders(user_folder);
    if (staging.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int status = run->Kill();
  ASSERT_EQ(staging.size(), 1u) << "the run made no staging folder";
  EXPECT_EQ(status, 128 + 9) << "the run ended before it was killed";
  EXPECT_FALSE(harness::Exists(dest));
  EXPECT_EQ(StagingFolders(user_folder), staging);
  EXPECT_TRUE(harness::Exists(user_folder + "/" + staging[0] + ".lock"));
  // Its filing, carrying its message, written ahead and still claimed by the killed run.
  EXPECT_EQ(FilesInOutbox(ws).size(), 1u);
  EXPECT_EQ(Messages(), 0u);

  // The killed run's folder, made just now; a folder without a lock file made an hour ago, which
  // may belong to a run that cannot lock; one without a lock file made two days ago; and a
  // folder that only looks like a staging folder.
  const std::string abandoned = user_folder + "/" + staging[0];
  const std::string recent = user_folder + "/.partial-0123456789abcdef";
  const std::string stale = user_folder + "/.partial-00000000000000ab";
  const std::string other = user_folder + "/.partial-0123456789ABCDEF";
  harness::WriteFile(recent + "/Game.log", "being copied");
  harness::WriteFile(stale + "/Game.log", "left long ago");
  harness::WriteFile(other + "/Game.log", "not a staging folder");
  const auto now = stdfs::file_time_type::clock::now();
  stdfs::last_write_time(recent, now - std::chrono::hours(1));
  stdfs::last_write_time(stale, now - std::chrono::hours(48));
  stdfs::last_write_time(other, now - std::chrono::hours(48));

  const std::string next = MakeCrash(ws, "Crash-Windows-0F00");
  const auto result = Run(ws, next);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  for (const std::string& removed : {abandoned, stale}) {
    EXPECT_TRUE(HasLogLine(result.err, "removed the staging folder " + ProgramPath(removed) +
                                           " left by an earlier run"))
        << result.err;
    EXPECT_FALSE(harness::Exists(removed)) << removed;
  }
  EXPECT_EQ(CountLogLines(result.err, "removed the staging folder"), 2u) << result.err;
  EXPECT_FALSE(harness::Exists(abandoned + ".lock"));
  EXPECT_EQ(harness::ReadFile(recent + "/Game.log"), "being copied");
  EXPECT_EQ(harness::ReadFile(other + "/Game.log"), "not a staging folder");
  ExpectFiledWhole(next, user_folder + "/Crash-Windows-0F00");

  // The killed crash, filed whole from the outbox, and announced once.
  EXPECT_TRUE(HasLogLine(result.err, "outbox: filed Crash-Windows-0D00 into " + ProgramPath(dest)))
      << result.err;
  ExpectFiledWhole(killed, dest);
  EXPECT_EQ(MessagesFor(hook_.record, "Crash-Windows-0D00"), 1);
  EXPECT_EQ(MessagesFor(hook_.record, "Crash-Windows-0F00"), 1);
  EXPECT_EQ(FilesInOutbox(ws), std::vector<std::string>{});
  EXPECT_EQ(StagingFolders(user_folder), std::vector<std::string>{".partial-0123456789abcdef"});
}

// Two runs file the same crash at once: both choose its name before either publishes, so one
// copy is made, whole; one run publishes it and the other finds the destination there at its
// rename, and both post. The first copy to reach the crash's log is held there until the other
// run has written its work ahead: so both chose the name before either could publish, whatever
// their start. A few rounds, each into a repository of its own, give the race at the rename its
// chances.
TEST_F(FilingWholeTest, TwoRunsFilingOneCrashMakeOneWholeCopy) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "the hold stops the opening of a file by a Linux process; under Wine the "
                    "Wine server opens files for every program, and holding it holds them all";
  }
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Workspace ws;
    const std::string crash_dir = MakeCrash(ws, "Crash-Windows-1A00", 8, std::size_t{1} << 20);
    const std::string dest = ws.repository + "/" + kUser + "/Crash-Windows-1A00";
    const std::size_t posted = Messages();
    const auto both_written_ahead = [&] {
      const std::vector<std::string> files = FilesInOutbox(ws);
      return std::count_if(files.begin(), files.end(),
                           [](const std::string& name) { return !name.ends_with(".tmp"); }) >= 2;
    };
    testutil::OnFirstOpen hold(crash_dir + "/Game.log", [&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!both_written_ahead() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return both_written_ahead();
    });
    if (!hold.error().empty()) GTEST_SKIP() << "needs fanotify (root): " << hold.error();

    auto first = std::async(std::launch::async, [&] { return Run(ws, crash_dir); });
    auto second = std::async(std::launch::async, [&] { return Run(ws, crash_dir); });
    const harness::ProcessResult results[] = {first.get(), second.get()};
    EXPECT_TRUE(hold.acted()) << "the run not held never wrote its work ahead";
    for (const harness::ProcessResult& result : results) {
      EXPECT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_code, 0) << result.err;
    }
    const std::string err = results[0].err + results[1].err;
    EXPECT_EQ(CountLogLines(err, "filed the crash folder at "), 1u) << err;
    EXPECT_TRUE(HasLogLine(err, "filed the crash folder at " + ProgramPath(dest))) << err;
    EXPECT_EQ(CountLogLines(err, "copy to "), 1u) << err;
    EXPECT_TRUE(
        HasLogLine(err, "copy to " + ProgramPath(dest) + " failed: destination already exists"))
        << err;
    ExpectFiledWhole(crash_dir, dest);
    EXPECT_EQ(StagingFolders(ws.repository + "/" + kUser), std::vector<std::string>{});
    EXPECT_EQ(FilesInOutbox(ws), std::vector<std::string>{});
    EXPECT_EQ(Messages(), posted + 2);
    EXPECT_EQ(MessagesFor(hook_.record, "Crash-Windows-1A00"), static_cast<int>(posted + 2));
  }
}

// A reader of the share lists the user folder over and over while a run files a large crash:
// whenever the crash's name is there, every file is there at its full size.
TEST_F(FilingWholeTest, ReadersOfTheShareNeverSeeAPartialCopy) {
  Workspace ws;
  const std::string crash_dir = MakeCrash(ws, "Crash-Windows-2A00", 16, std::size_t{4} << 20);
  const std::string user_folder = ws.repository + "/" + kUser;
  std::map<std::string, std::uintmax_t> whole = Sizes(crash_dir);
  whole.erase("Minidump.dmp");

  std::atomic<bool> done{false};
  int saw_staging = 0;
  int saw_copy = 0;
  std::vector<std::string> partial;
  std::thread reader([&] {
    const auto look = [&] {
      saw_staging += static_cast<int>(StagingFolders(user_folder).size());
      std::error_code ec;
      if (!stdfs::is_directory(user_folder + "/Crash-Windows-2A00", ec)) return;
      ++saw_copy;
      const std::map<std::string, std::uintmax_t> seen = Sizes(user_folder + "/Crash-Windows-2A00");
      if (seen != whole && partial.size() < 5) {
        partial.push_back(std::to_string(seen.size()) + " of " + std::to_string(whole.size()) +
                          " files, or some short");
      }
    };
    while (!done) look();
    look();
  });
  const auto result = Run(ws, crash_dir);
  done = true;
  reader.join();

  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(partial, std::vector<std::string>{});
  // The reader looked while the copy was being made, and after it was published.
  EXPECT_GT(saw_staging, 0);
  EXPECT_GT(saw_copy, 0);
  ExpectFiledWhole(crash_dir, user_folder + "/Crash-Windows-2A00");
}

// Under Wine, a repository root on a UNC path: the copy is staged and published on the share,
// an old staging folder there is cleared, and the message links to the copy as
// file://<server>/share/... (The outage and retry through a UNC path is the outage test above,
// which under Wine runs on one.)
TEST_F(FilingWholeTest, UncRootIsStagedPublishedAndLinked) {
  if (!harness::ProgramIsWindows()) {
    GTEST_SKIP() << "UNC paths (\\\\server\\share) are Windows's; the native program has none";
  }
  Workspace ws;
  Share share(ws);
  share.BringUp();
  const std::string abandoned = share.UserFolder() + "/.partial-00000000000000aa";
  harness::WriteFile(abandoned + "/Game.log", "left by a killed run");
  stdfs::last_write_time(abandoned, stdfs::file_time_type::clock::now() - std::chrono::hours(48));

  const std::string crash_dir = MakeCrash(ws, "Crash-Windows-3B00");
  const auto result = Run(ws, crash_dir, share.Root());
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(HasLogLine(result.err,
                         "filed the crash folder at " + share.ProgramDest("Crash-Windows-3B00")))
      << result.err;
  EXPECT_TRUE(HasLogLine(result.err, "removed the staging folder " + share.Root() + "\\" + kUser +
                                         "\\.partial-00000000000000aa" + " left by an earlier run"))
      << result.err;
  ExpectFiledWhole(crash_dir, share.Dest("Crash-Windows-3B00"));
  EXPECT_EQ(StagingFolders(share.UserFolder()), std::vector<std::string>{});
  const std::vector<json> requests = receiver::ReadRecords(hook_.record);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(LinkIn(requests[0]), share.Link("Crash-Windows-3B00"));
  EXPECT_TRUE(share.Link("Crash-Windows-3B00").starts_with("file://srv")) << share.Link("x");
}

// A disk too full for the copy: the filing is kept, nothing is left on the disk, and the run
// after space is freed files it whole.
TEST_F(FilingWholeTest, FullDiskKeepsTheFilingUntilSpaceIsFreed) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "under Wine every run shares one Wine server, which does the file operations "
                    "in the mount namespace it started in; one started by an earlier run does not "
                    "see a tmpfs mounted by this test (seen: the second run's mkdir met \"File "
                    "already exists\" for a folder it could not then find)";
  }
  Workspace ws;
  const std::string disk = ws.root / "disk";
  harness::MakeDirs(disk);
  testutil::TmpfsMount mount(disk, 0, "size=4m");
  if (!mount.mounted()) GTEST_SKIP() << "needs a 4 MiB tmpfs of its own: " << mount.error();
  // Leaves less than 1 MiB free, and the crash holds 2 MiB.
  harness::WriteFile(disk + "/filler", std::string((std::size_t{7} << 20) / 2, 'f'));
  const std::string root = disk + "/CrashReportRepository";
  const std::string user_folder = root + "/" + kUser;
  harness::MakeDirs(root);
  const std::string full = MakeCrash(ws, "Crash-Windows-4A00", 2, std::size_t{1} << 20);

  const auto first = Run(ws, full, ProgramPath(root));
  ASSERT_FALSE(first.timed_out);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(
      first.err.find("copy to " + ProgramPath(user_folder + "/Crash-Windows-4A00") + " failed: "),
      std::string::npos)
      << first.err;
  EXPECT_TRUE(HasLogLine(first.err, "filing kept in the outbox; a later run will retry it"))
      << first.err;
  EXPECT_FALSE(harness::Exists(user_folder + "/Crash-Windows-4A00"));
  EXPECT_EQ(StagingFolders(user_folder), std::vector<std::string>{});
  EXPECT_EQ(FilesInOutbox(ws).size(), 1u);

  stdfs::remove(disk + "/filler");
  // As if the kept filing's backoff had passed.
  harness::MakeDue(ws.outbox);
  const std::string next = MakeCrash(ws, "Crash-Windows-4B00");
  const auto second = Run(ws, next, ProgramPath(root));
  ASSERT_FALSE(second.timed_out);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(HasLogLine(second.err, "outbox: filed Crash-Windows-4A00 into " +
                                         ProgramPath(user_folder + "/Crash-Windows-4A00")))
      << second.err;
  ExpectFiledWhole(full, user_folder + "/Crash-Windows-4A00");
  ExpectFiledWhole(next, user_folder + "/Crash-Windows-4B00");
  EXPECT_EQ(StagingFolders(user_folder), std::vector<std::string>{});
  EXPECT_EQ(FilesInOutbox(ws), std::vector<std::string>{});
  EXPECT_EQ(MessagesFor(hook_.record, "Crash-Windows-4A00"), 1);
  EXPECT_EQ(Messages(), 2u);
}

}  // namespace
