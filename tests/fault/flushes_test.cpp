// What a power cut must not take, seen in the system calls the program makes (strace -y): the
// staging copy's folders and files are flushed before the rename that publishes it (each folder on
// its own, or all with their file system, syncfs through the staging folder, after the last file
// is written), and a folder made
// for the outbox, and its bad/ folder, are flushed in their parents before anything goes into
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "harness.h"
#include "receiver.h"

namespace {

using harness::ProgramPath;
using harness::Workspace;

constexpr const char* kHookPath = "/services/T0FAULT/B0FAULT/fault-flush-tok";

// The folder that a mkdir or mkdirat of `call` makes; "" for another call.
std::string MadeFolder(const fault::Call& call) {
  if (call.name == "mkdir" && !call.strings.empty()) return call.strings.front();
  if (call.name != "mkdirat" || call.strings.empty()) return "";
  const std::string& name = call.strings.front();
  if (name.starts_with("/") || call.files.empty()) return name;
  return call.files.front() + "/" + name;
}

// The position of the first call of the program at or after `from` for which `match` holds; the
// size of the trace when none does.
template <typename Match>
std::size_t NextWhere(const fault::Trace& trace, std::size_t from, Match match) {
  for (std::size_t i = from; i < trace.calls.size(); ++i) {
    if (trace.calls[i].pid == trace.main_pid && match(trace.calls[i])) return i;
  }
  return trace.calls.size();
}

bool FlushOf(const fault::Call& call, const std::string& folder) {
  return (call.name == "fsync" || call.name == "fdatasync") && !call.files.empty() &&
         call.files.front() == folder;
}

bool RenameInto(const fault::Call& call, const std::string& folder) {
  return call.name.starts_with("rename") && !call.strings.empty() &&
         fault::Under(call.strings.back(), folder) && call.strings.back() != folder;
}

class FlushesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (harness::ProgramIsWindows()) {
      GTEST_SKIP() << "strace sees the calls of one Linux process: the Windows program's file "
                      "work goes through the Wine server, and flushing a folder is best effort "
                      "there";
    }
    if (const std::string why = fault::WhyNoStrace(); !why.empty()) GTEST_SKIP() << why;
    hook_ = receivers_.Start("ok");
    ASSERT_FALSE(hook_.port.empty());
  }

  // Runs the program on the crash `crash`, traced; its trace.
  fault::Trace Traced(const std::string& crash) {
    const std::string file = receivers_.dir() / (crash + ".trace");
    harness::EnvChanges env = fault::TracedEnv();
    env.emplace_back("CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kHookPath);
    const auto run = harness::RunProgramWrapped(
        fault::TraceWrapper(file), ws_, {ProgramPath(ws_.root / ("Crashes/" + crash))}, env);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return fault::ReadTrace(file);
  }

  Workspace ws_;
  receiver::Receivers receivers_;
  receiver::Server hook_;
};

TEST_F(FlushesTest, EveryFolderMadeIsFlushedBeforeItCounts) {
  harness::MakeDirs(ws_.repository);
  const std::string crash = "CrashDeep";
  const std::string src = fault::MakeCrash(ws_, crash);
  harness::WriteFile(src + "/Data/Deeper/Deepest/part.bin", "deep");
  harness::WriteFile(src + "/Logs/Launch.log", "launch");
  ASSERT_FALSE(harness::Exists(ws_.outbox));

  const fault::Trace trace = Traced(crash);
  const std::string dest = fault::FiledAt(ws_, crash);
  const std::size_t published = NextWhere(trace, 0, [&](const fault::Call& call) {
    return call.name.starts_with("rename") && !call.strings.empty() && call.strings.back() == dest;
  });
  ASSERT_LT(published, trace.calls.size()) << "the run never published " << dest;

  // The files of the copy: one flush of their file system after the last of them was written.
  std::string staging;
  for (std::size_t i = 0; i < published && staging.empty(); ++i) {
    const std::string made = MadeFolder(trace.calls[i]);
    if (trace.calls[i].pid == trace.main_pid && made.find("/.partial-") != std::string::npos) {
      staging = made;
    }
  }
  ASSERT_FALSE(staging.empty()) << "no staging folder was made";
  std::size_t last_write = 0;
  for (std::size_t i = 0; i < published; ++i) {
    const fault::Call& call = trace.calls[i];
    if (call.pid != trace.main_pid) continue;
    const bool into_copy = std::any_of(call.files.begin(), call.files.end(), [](const auto& file) {
      return file.find("/.partial-") != std::string::npos;
    });
    if (into_copy && (call.name == "copy_file_range" || call.name == "sendfile" ||
                      call.name == "write" || call.name == "pwrite64")) {
      last_write = i;
    }
  }
  ASSERT_GT(last_write, 0u) << "no file of the copy was seen written";
  const std::size_t synced = NextWhere(trace, last_write, [&](const fault::Call& call) {
    return call.name == "syncfs" && !call.files.empty() && call.files.front() == staging;
  });
  EXPECT_LT(synced, published) << "the copy's files were not flushed before it was published";

  // Each folder of the staging copy: the staging folder, Data, Data/Deeper, ..., Logs. The one
  // flush of the file system after the last file takes every folder made before it.
  std::size_t staged = 0;
  for (std::size_t i = 0; i < published; ++i) {
    const std::string made = MadeFolder(trace.calls[i]);
    if (trace.calls[i].pid != trace.main_pid || made.find("/.partial-") == std::string::npos) {
      continue;
    }
    ++staged;
    SCOPED_TRACE("the staging folder " + made);
    const bool with_all = i < synced && synced < published;
    EXPECT_TRUE(with_all ||
                NextWhere(trace, i + 1,
                          [&](const fault::Call& call) { return FlushOf(call, made); }) < published)
        << "not flushed before the copy was published";
  }
  EXPECT_EQ(staged, 5u) << "the staging folder and Data, Deeper, Deepest, Logs";

  // The outbox, made by this run, in its parent, before its first entry.
  const std::size_t outbox_made =
      NextWhere(trace, 0, [&](const fault::Call& call) { return MadeFolder(call) == ws_.outbox; });
  ASSERT_LT(outbox_made, trace.calls.size()) << "the run did not make the outbox";
  const std::size_t first_entry = NextWhere(
      trace, outbox_made, [&](const fault::Call& call) { return RenameInto(call, ws_.outbox); });
  EXPECT_LT(NextWhere(trace, outbox_made,
                      [&](const fault::Call& call) { return FlushOf(call, ws_.root.path()); }),
            first_entry)
      << "the new outbox folder was not flushed in its parent";

  // bad/, made by a later run for an entry it cannot read, in the outbox before the entry goes in.
  harness::WriteFile(ws_.outbox + "/20000101T000000.003Z-00000000000000a3.entry", "garbage\n");
  fault::MakeCrash(ws_, "CrashLater");
  const fault::Trace later = Traced("CrashLater");
  const std::string bad = ws_.outbox + "/bad";
  const std::size_t bad_made =
      NextWhere(later, 0, [&](const fault::Call& call) { return MadeFolder(call) == bad; });
  ASSERT_LT(bad_made, later.calls.size()) << "the run did not make bad/";
  const std::size_t set_aside =
      NextWhere(later, bad_made, [&](const fault::Call& call) { return RenameInto(call, bad); });
  ASSERT_LT(set_aside, later.calls.size()) << "nothing was set aside";
  EXPECT_LT(NextWhere(later, bad_made,
                      [&](const fault::Call& call) { return FlushOf(call, ws_.outbox); }),
            set_aside)
      << "bad/ was not flushed in the outbox";
}

}  // namespace
