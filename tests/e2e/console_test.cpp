// End-to-end test of what the program writes to a terminal: non-ASCII text shows as it is, on
// standard output and standard error alike; the same run with its output on pipes writes the
// UTF-8 bytes. Under Wine a terminal is a console (Wine's console host draws it on the
// terminal), so the Windows program's text goes through the console's wide-character calls.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

using harness::ProgramPath;
using harness::Workspace;

// What a terminal shows, without the control sequences that draw it: "ESC [ ... letter" and
// "ESC ] ... BEL" go, and so do carriage returns.
std::string ShownText(const std::string& terminal) {
  std::string text;
  for (std::size_t i = 0; i < terminal.size(); ++i) {
    const char c = terminal[i];
    if (c == '\x1b' && i + 1 < terminal.size() && terminal[i + 1] == '[') {
      i += 2;
      while (i < terminal.size() && !(terminal[i] >= '@' && terminal[i] <= '~')) ++i;
    } else if (c == '\x1b' && i + 1 < terminal.size() && terminal[i + 1] == ']') {
      while (i < terminal.size() && terminal[i] != '\a') ++i;
    } else if (c == '\x1b') {
      ++i;  // a two-character sequence
    } else if (c != '\r') {
      text.push_back(c);
    }
  }
  return text;
}

// A crash folder named `name` in a fresh workspace whose user folder is a file, so that the
// copy fails and its log line on standard error names the folder.
struct NamedCrash {
  Workspace ws;
  std::string crash_dir;
  std::string echo;    // the argument echo on standard output
  std::string copied;  // the start of the copy's log line on standard error
  explicit NamedCrash(const std::string& name) : crash_dir(ws.root / ("Crashes/" + name)) {
    harness::MakeDirs(crash_dir);
    harness::WriteFile(ws.repository + "/jdoe", "a file, not a folder\n");
    echo = "os.args [" + ProgramPath(harness::ProgramCommand().back()) + " " +
           ProgramPath(crash_dir) + "]\n";
    copied = "copy to " + ProgramPath(ws.repository + "/jdoe/" + name) + " failed: ";
  }
};

TEST(Console, NonAsciiTextShowsOnATerminal) {
  // Latin, Greek, Cyrillic and CJK letters.
  const std::string name = "Crash-\xc3\x9cml\xc3\xa4ut-\xce\xa9-\xd0\x96-\xe6\x97\xa5\xe6\x9c\xac";
  // A character beyond the Basic Multilingual Plane, which UTF-16 holds as a surrogate pair:
  // through pipes only, since Wine's console host draws each half of a pair as a replacement
  // character.
  const std::string beyond = name + "-\xf0\x9f\x90\x9b";

  // Through pipes: the UTF-8 bytes themselves.
  for (const std::string& folder : {name, beyond}) {
    SCOPED_TRACE(folder);
    const NamedCrash piped(folder);
    const auto bytes = harness::RunProgram(piped.ws, {ProgramPath(piped.crash_dir)});
    EXPECT_EQ(bytes.exit_code, 2) << testutil::Clip(bytes.err);  // no webhook configured
    EXPECT_EQ(bytes.out.rfind(piped.echo, 0), 0u) << testutil::Clip(bytes.out);
    EXPECT_NE(bytes.err.find(piped.copied), std::string::npos) << testutil::Clip(bytes.err);
  }

  // On a terminal: the same text, as the terminal shows it, from both standard output and
  // standard error.
  const NamedCrash on_terminal(name);
  const auto shown =
      harness::RunProgramInTerminal(on_terminal.ws, {ProgramPath(on_terminal.crash_dir)});
  ASSERT_FALSE(shown.timed_out) << testutil::Clip(shown.out);
  EXPECT_EQ(shown.exit_code, 2) << testutil::Clip(shown.out);
  const std::string text = ShownText(shown.out);
  EXPECT_NE(text.find(on_terminal.echo), std::string::npos) << testutil::Clip(text);
  EXPECT_NE(text.find(on_terminal.copied), std::string::npos) << testutil::Clip(text);
  EXPECT_NE(text.find("panic: no webhook URL configured"), std::string::npos)
      << testutil::Clip(text);
}

// A parent that stops reading the output (`crashreport C1 | true`) does not end the run: the
// crash is filed and posted, and the run ends with its usual status.
TEST(Console, ClosedOutputDoesNotEndTheRun) {
  receiver::Receivers servers;
  const receiver::Server webhook = servers.Start("ok");
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP");
  const auto result = harness::RunProgramWithClosedOutput(
      ws, {ProgramPath(ws.crash_dir), "-BuildVersion=5"},
      {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", webhook.base + "/services/T0/B0/fake-token"}});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(harness::ReadToolCalls(ws).size(), 1u);
  EXPECT_TRUE(harness::Exists(ws.repository + "/jdoe/C1/Diagnostics.txt"));
  EXPECT_EQ(receiver::ReadRecords(webhook.record).size(), 1u);
}

}  // namespace
