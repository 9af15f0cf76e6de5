// Reading the tool's report on Windows, where the report's status check can fail although the
// report can be read.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "diagnostics.h"
#include "platform/fs/fs.h"
#include "platform/path.h"
#include "run_state.h"
#include "temp_dir_win.h"

namespace {

// A named pipe that hands `report` to each client that connects, until it is destroyed. An
// instance is always waiting, so that a client never finds the name missing.
class ReportPipe {
 public:
  ReportPipe(std::wstring name, std::string report)
      : name_(std::move(name)), report_(std::move(report)), next_(NewInstance()) {
    if (next_ != INVALID_HANDLE_VALUE) thread_ = std::thread([this] { Serve(); });
  }
  ~ReportPipe() {
    stop_ = true;
    // A last client wakes the server from its wait for a connection.
    HANDLE client =
        ::CreateFileW(name_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE) ::CloseHandle(client);
    if (thread_.joinable()) thread_.join();
  }
  ReportPipe(const ReportPipe&) = delete;
  ReportPipe& operator=(const ReportPipe&) = delete;

  bool ok() const { return thread_.joinable(); }

 private:
  HANDLE NewInstance() {
    return ::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, 1 << 16, 0, 0, nullptr);
  }

  void Serve() {
    for (;;) {
      HANDLE current = next_;
      const bool connected =
          ::ConnectNamedPipe(current, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
      if (stop_ || !connected) {
        ::CloseHandle(current);
        return;
      }
      next_ = NewInstance();
      DWORD written = 0;
      ::WriteFile(current, report_.data(), static_cast<DWORD>(report_.size()), &written, nullptr);
      // Closing, not disconnecting: the client still reads what is in the pipe, then its end.
      ::CloseHandle(current);
      if (next_ == INVALID_HANDLE_VALUE) return;
    }
  }

  std::wstring name_;
  std::string report_;
  HANDLE next_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A status check that fails for another reason than a missing file does not stop the read. The
// report here is a named pipe: the system answers the status check of a pipe's path with an error
// (Wine: "The network resource type is not correct"), yet the pipe opens and reads.
TEST(GetCrashInfoWin, ReportWhoseStatusCheckFailsIsStillRead) {
  const std::wstring folder =
      L"\\\\.\\pipe\\crashreport-" + std::to_wstring(::GetCurrentProcessId()) + L"-diagnostics";
  const std::string report =
      "log line\n<CALLSTACK START>\nGame!Actor::Tick()\nGame!World::Update()\n<CALLSTACK END>\n";
  ReportPipe pipe(folder + L"\\Diagnostics.txt", report);
  ASSERT_TRUE(pipe.ok()) << "cannot make the pipe: " << wintest::SystemMessage(::GetLastError());

  const std::string dir = wintest::Narrow(folder);
  platform::Result<platform::fs::FileInfo> status = platform::fs::Stat(dir + "\\Diagnostics.txt");
  if (status.ok()) {
    GTEST_SKIP() << "this system gives the status of a pipe's path, so the status check does not "
                    "fail here";
  }
  ASSERT_NE(status.error().kind, platform::ErrorKind::not_exist) << status.error().text;

  // A named state, not a temporary: GCC 12 at -O3 takes a temporary's strings for uninitialized
  // where it inlines their destruction (-Wmaybe-uninitialized).
  const crashreport::RunState run;
  const crashreport::CrashInfo info = crashreport::GetCrashInfo(run, dir);
  EXPECT_EQ(info.Callstack, crashreport::ExtractCallstack(report));
  EXPECT_NE(info.Callstack.find("Game!Actor::Tick()"), std::string::npos);
}

// The crash folder is listed in whatever form its path is written: with backslashes, with
// forward slashes, or in extended-length form; a bracket in its own name is a character.
TEST(FindDumpsWin, EveryFormOfThePath) {
  wintest::TempDir dir(" [Dev");
  ASSERT_TRUE(wintest::WriteFile(dir / "GAME.DMP", "MDMP"));
  ASSERT_TRUE(wintest::WriteFile(dir / "Game.log", "log"));
  ASSERT_TRUE(wintest::MakeDir(dir / "Old.dmp"));
  std::string forward = dir.path();
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  for (const std::string& given : {dir.path(), forward, "\\\\?\\" + dir.path()}) {
    SCOPED_TRACE(given);
    const auto found = crashreport::FindDumps(given);
    ASSERT_TRUE(found.ok()) << found.error().text;
    EXPECT_EQ(*found, std::vector<std::string>{platform::path::Join({given, "GAME.DMP"})});
  }
}

}  // namespace
