#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process/process.h"

namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("process-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = (dir_ / "tool.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string ReadLog() {
    std::ifstream in(log_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::string log_;
};

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

TEST_F(ProcessTest, RunsWithOneArgumentAndNullStreams) {
  SetEnv("STANDIN_LOG", log_);
  SetEnv("STANDIN_REPORT", "none");
  SetEnv("STANDIN_EXIT", "0");
  std::string arg = (dir_ / "a dir with \"quotes\" and blanks" / "Game.dmp").string();
  const platform::Result<void> ran = platform::RunAndWait(STANDIN_TOOL, {arg});
  EXPECT_TRUE(ran.ok()) << ran.error().text;
  std::string log = ReadLog();
  EXPECT_NE(log.find("call\narg " + arg + "\nstreams null null null\n"), std::string::npos) << log;
}

TEST_F(ProcessTest, Errors) {
  fs::create_directories(dir_ / "folder");
  std::string plain = (dir_ / "plain").string();
  std::ofstream(plain) << "not a program";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  std::string text = (dir_ / "text.exe").string();
  std::ofstream(text) << "not a program, though it may be run\n";
  fs::permissions(text, fs::perms::owner_all);
  using platform::ErrorKind;
  struct Row {
    const char* name;
    std::string path;
    std::string exit;
    std::string error;
    ErrorKind kind;  // not_started when the program never ran
  } rows[] = {
      {"missing", (dir_ / "missing.exe").string(), "0",
       "exec: \"" + (dir_ / "missing.exe").string() + "\": file does not exist",
       ErrorKind::not_started},
      {"missing folder on the way", (dir_ / "no" / "tool").string(), "0",
       "exec: \"" + (dir_ / "no" / "tool").string() + "\": file does not exist",
       ErrorKind::not_started},
      {"a folder", (dir_ / "folder").string(), "0",
       "exec: \"" + (dir_ / "folder").string() + "\": permission denied", ErrorKind::not_started},
      {"not executable", plain, "0", "exec: \"" + plain + "\": permission denied",
       ErrorKind::not_started},
      {"not a program", text, "0", "fork/exec " + text + ": exec format error",
       ErrorKind::not_started},
      {"exit status", STANDIN_TOOL, "3", "exit status 3", ErrorKind::other},
      {"exit status 255", STANDIN_TOOL, "255", "exit status 255", ErrorKind::other},
  };
  SetEnv("STANDIN_REPORT", "none");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetEnv("STANDIN_EXIT", row.exit);
    auto error = platform::RunAndWait(row.path, {});
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().text, row.error);
    EXPECT_EQ(error.error().kind, row.kind);
  }
  ::unsetenv("STANDIN_EXIT");
}

TEST_F(ProcessTest, KilledBySignalNamesTheSignal) {
  std::string script = (dir_ / "abort.sh").string();
  std::ofstream(script) << "#!/bin/sh\nkill -KILL $$\n";
  fs::permissions(script, fs::perms::owner_all);
  auto error = platform::RunAndWait(script, {});
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().text, "signal: killed");
  EXPECT_EQ(error.error().kind, platform::ErrorKind::other);  // it had started
}

}  // namespace
