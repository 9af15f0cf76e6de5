#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "diagnostics.h"
#include "run_state.h"
#include "scoped_temp_dir.h"

namespace {

// A report that is a FIFO held open by a writer would block a reader until the writer closes
// it; the crash info is read from regular files only.
TEST(GetCrashInfo, FifoReportDoesNotBlock) {
  testutil::ScopedTempDir dir;
  const std::string fifo = dir / "Diagnostics.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);

  auto done = std::async(std::launch::async, [&] {
    return crashreport::GetCrashInfo(crashreport::RunState{}, dir.path());
  });
  const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::close(writer);  // releases a blocked reader, so that a failing test still ends
  ::close(reader);
  ASSERT_TRUE(finished);
  EXPECT_EQ(done.get().Callstack, "");
}

}  // namespace
