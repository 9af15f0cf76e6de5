/*
 * Tests crashreport's diagnostics. The call stack is taken from a report's marked section, and the
 * report is read from a crash folder in pieces. The tests also cover how dump files are recognised
 * and listed, and what a run of the diagnostics tool means for the crash info. Most tests are
 * tables, each row wrapped in SCOPED_TRACE so a failure names its row. GetCrashInfo takes the
 * build version from RunState rather than from the report, and the tests expect it to read the
 * report only when the DiagRun given does not say the tool failed. Folder tests run against real
 * temporary folders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "callstack_reference.h"
#include "diagnostics.h"
#include "files.h"
#include "platform/path.h"
#include "run_state.h"
#include "scoped_temp_dir.h"

namespace {

using crashreport::ExtractCallstack;

// Builds count lines "f1" to "fN", each ending in a line feed; Frames(3) is "f1\nf2\nf3\n", and
// Frames(0) is empty.
std::string Frames(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "f" + std::to_string(i) + "\n";
  return text;
}

// Appended where a line over 1,000 bytes is cut; it takes three bytes, so a cut line is 1,003
// bytes in the result.
constexpr const char* kCut = "\xE2\x80\xA6";  // …

// Wraps text in the start and end markers, for reports that need nothing around the section.
std::string Section(const std::string& text) {
  return "<CALLSTACK START>" + text + "<CALLSTACK END>";
}

// The rows fix these rules: the section runs from the first start marker to the last end marker.
// Backslashes are doubled. At most ten line-feed pieces are kept. Each line is cut at 1,000 source
// bytes on a character boundary. For 25 lines after a leading "\n", the first piece is empty, so
// f1 to f9 fill the other nine and the tenth line feed is dropped. For 1,200 backslashes, 1,000
// are kept and doubled to 2,000, so the cut counts input, not output.
TEST(ExtractCallstack, Table) {
  struct Row {
    const char* name;
    std::string content;
    std::string callstack;
  } rows[] = {
      {"empty report", "", ""},
      {"no markers", "just text", ""},
      {"only a start marker", "<CALLSTACK START>abc", ""},
      {"only an end marker", "abc<CALLSTACK END>", ""},
      {"end before start", "<CALLSTACK END>x<CALLSTACK START>", ""},
      {"markers only", "<CALLSTACK START><CALLSTACK END>", ""},
      {"markers overlapping nothing", "<CALLSTACK START<CALLSTACK END>", ""},
      {"simple", "pre<CALLSTACK START>a\nb<CALLSTACK END>post", "a\nb"},
      {"start marker ends its line", "<CALLSTACK START>\na\nb\n<CALLSTACK END>\n", "\na\nb\n"},
      {"backslashes doubled", "<CALLSTACK START>C:\\Src\\Game.cpp<CALLSTACK END>",
       "C:\\\\Src\\\\Game.cpp"},
      {"first start to last end",
       "<CALLSTACK START>a<CALLSTACK END>b<CALLSTACK START>c<CALLSTACK END>",
       "a<CALLSTACK END>b<CALLSTACK START>c"},
      {"a later end marker after a start without one", "<CALLSTACK START>a<CALLSTACK START>b", ""},
      {"ten pieces kept of 25 lines", "<CALLSTACK START>\n" + Frames(25) + "<CALLSTACK END>",
       "\n" + Frames(9).substr(0, Frames(9).size() - 1)},
      {"exactly ten pieces", "<CALLSTACK START>" + Frames(9) + "x<CALLSTACK END>", Frames(9) + "x"},
      {"fewer than ten pieces are all kept", "<CALLSTACK START>a\nb\nc<CALLSTACK END>", "a\nb\nc"},
      {"carriage returns stay", "<CALLSTACK START>\r\na\r\n<CALLSTACK END>", "\r\na\r\n"},
      {"NUL bytes and invalid UTF-8 pass through",
       std::string("<CALLSTACK START>a\0\xff<CALLSTACK END>", 35), std::string("a\0\xff", 3)},
      {"a line of 1,000 bytes is whole", Section(std::string(1000, 'a') + "\nb"),
       std::string(1000, 'a') + "\nb"},
      {"a longer line is cut at 1,000 bytes and marked",
       Section(std::string(1001, 'a') + "\n" + std::string(5000, 'b')),
       std::string(1000, 'a') + kCut + "\n" + std::string(1000, 'b') + kCut},
      {"the cut falls before a character it would split",
       Section(std::string(998, 'a') + "\xE2\x82\xAC" + "tail"), std::string(998, 'a') + kCut},
      {"a character that ends at the cut is kept",
       Section(std::string(997, 'a') + "\xE2\x82\xAC" + "tail"),
       std::string(997, 'a') + "\xE2\x82\xAC" + kCut},
      {"a four-byte character across the cut", Section(std::string(999, 'a') + "\xF0\x9F\x90\x9B"),
       std::string(999, 'a') + kCut},
      {"backslashes are doubled after the cut", Section(std::string(1200, '\\')),
       std::string(2000, '\\') + kCut},
      {"the end marker within the first 1,000 bytes of a long line",
       "<CALLSTACK START>" + std::string(500, 'a') + "<CALLSTACK END>" + std::string(3000, 'z'),
       std::string(500, 'a')},
      {"the end marker just past 1,000 bytes",
       "<CALLSTACK START>" + std::string(1001, 'a') + "<CALLSTACK END>",
       std::string(1000, 'a') + kCut},
  };
  // A 998-byte prefix plus a three-byte character needs 1,001 bytes, so the character is left out.
  // With 997 it ends exactly at 1,000 and stays.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ExtractCallstack(row.content), row.callstack);
  }
}

// Frames(10) ends the tenth piece, so the megabyte of backslashes forms an eleventh piece. It is
// left out whole, and the result is Frames(10) without its last line feed.
TEST(ExtractCallstack, OnlyTheFirstTenPiecesAreDoubled) {
  // A long section with backslashes after the tenth line: the result holds ten pieces only.
  std::string section = Frames(10) + std::string(1 << 20, '\\');
  std::string result = ExtractCallstack("<CALLSTACK START>" + section + "<CALLSTACK END>");
  EXPECT_EQ(result, Frames(10).substr(0, Frames(10).size() - 1));
}

// The report is read in pieces of 256 KiB: markers and line feeds across a seam must be found as
// in one piece, so the call stack is the one the reference takes from the whole report at once.
TEST(GetCrashInfo, ReadsAcrossPieces) {
  // 256 KiB, that is 262,144 bytes; the rows place markers and lines against multiples of it.
  constexpr std::size_t kPiece = 256 << 10;
  struct Row {
    const char* name;
    std::size_t start_at;  // where the start marker begins
    std::size_t end_at;    // where the last end marker begins
    // A line feed goes at every multiple of this offset. 97 gives short lines, 2999 gives lines
    // that must be cut, and 5 * kPiece is beyond the report's end, so the only line feed is at
    // offset 0.
    std::size_t line_every = 97;
  } rows[] = {
      {"start marker across the first seam", kPiece - 5, kPiece + 200},
      {"end marker across a seam", 100, 2 * kPiece - 7},
      {"both in the second piece", kPiece + 10, kPiece + 3000},
      {"section spanning three pieces", kPiece - 17, 3 * kPiece + 1},
      {"start marker ends exactly at the seam", kPiece - 17, kPiece + 50},
      {"long lines, cut, across the seams", kPiece - 1500, 4 * kPiece, 2999},
      {"one line across three pieces", 300, 3 * kPiece + 7, 5 * kPiece},
  };
  crashreport::RunState run;
  run.buildVersion = "9";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The report is filled with 'x', then with line feeds, backslashes every 1013 bytes and a
    // three-byte character every 1999 bytes. Cuts, doubling and split characters therefore fall
    // near seams. The markers are written last, over whatever stood at their offsets.
    std::string content(row.end_at + 40, 'x');
    for (std::size_t i = 0; i < content.size(); i += row.line_every) content[i] = '\n';
    for (std::size_t i = 50; i < content.size(); i += 1013) content[i] = '\\';
    for (std::size_t i = 1400; i + 3 < content.size(); i += 1999)
      content.replace(i, 3, "\xE2\x82\xAC");
    content.replace(row.start_at, 17, "<CALLSTACK START>");
    content.replace(row.end_at, 15, "<CALLSTACK END>");
    testutil::ScopedTempDir dir;
    std::ofstream(dir / "Diagnostics.txt", std::ios::binary) << content;
    const crashreport::CrashInfo info = crashreport::GetCrashInfo(run, dir.path());
    // The reference reads the whole content at once. Matching it shows that the piecewise read
    // finds the same section and cuts.
    EXPECT_EQ(info.Callstack, reference::Callstack(content));
    EXPECT_FALSE(info.Callstack.empty());
    EXPECT_EQ(info.BuildVersion, "9");
  }
}

// The build version comes from the command line: a run without a report still carries it.
TEST(GetCrashInfo, MissingReportKeepsTheBuildVersion) {
  // The folder has no Diagnostics.txt: the call stack is empty, yet the build version still comes
  // through.
  testutil::ScopedTempDir dir;
  crashreport::RunState run;
  run.buildVersion = "9";
  const crashreport::CrashInfo info = crashreport::GetCrashInfo(run, dir.path());
  EXPECT_EQ(info.Callstack, "");
  EXPECT_EQ(info.BuildVersion, "9");
}

// The match is on ".dmp" at the very end, in ASCII letters of any case. ".dmp" alone counts, but a
// trailing blank or a non-ASCII letter in place of 'd' does not.
TEST(IsDumpName, EndsInDotDmpInAnyCase) {
  struct Row {
    const char* name;
    bool dump;
  } rows[] = {
      {"Game.dmp", true},
      {"GAME.DMP", true},
      {"Game.Dmp", true},
      {".dmp", true},
      {"a.b.dmp", true},
      {"[x].dmp", true},
      {"Game.dmp.txt", false},
      {"Gamedmp", false},
      {"Game.dm", false},
      {"dmp", false},
      {"", false},
      {"Game.dmp ", false},
      {"Game_dmp", false},
      {"Game.Ämp", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(crashreport::IsDumpName(row.name), row.dump);
  }
}

// The crash folder is listed as it is named: no character of its path is a wildcard, and a
// dump is found by its name in any case. Rows whose names Windows does not allow run on POSIX
// only.
TEST(FindDumps, ListsTheCrashFolderLiterally) {
  struct Row {
    const char* name;
    std::string folder;              // the crash folder, below the temporary folder
    std::vector<std::string> files;  // made in the crash folder; a name ending in '/' a folder
    std::vector<std::string> dumps;  // the names found, in order
    bool posix_only = false;
  } rows[] = {
      {"brackets in a parent", "Game [Dev]/Crash-9", {"Game.dmp", "Game.log"}, {"Game.dmp"}},
      {"a class that matches another folder", "C[12]", {"Game.dmp"}, {"Game.dmp"}},
      {"an unmatched bracket", "Game [Dev/Crash-9", {"Game.dmp"}, {"Game.dmp"}},
      {"a closing bracket alone", "Game ]Dev/Crash-9", {"Game.dmp"}, {"Game.dmp"}},
      {"a negated class", "[!x]/[^y]", {"Game.dmp"}, {"Game.dmp"}},
      {"brackets in the dump's name", "Crash", {"[Game].dmp", "Game.log"}, {"[Game].dmp"}},
      {"capital letters", "Crash", {"GAME.DMP"}, {"GAME.DMP"}},
      {"mixed case", "Crash", {"Game.Dmp", "notes.txt"}, {"Game.Dmp"}},
      {"two dumps, in byte order", "Crash", {"b.dmp", "A.DMP"}, {"A.DMP", "b.dmp"}},
      {"no dump", "Crash", {"Game.log", "Game.dmp.txt", "Gamedmp"}, {}},
      {"a folder named like a dump", "Crash", {"x.dmp/", "Game.dmp"}, {"Game.dmp"}},
      {"only a folder named like a dump", "Crash", {"x.dmp/"}, {}},
      {"a dump in a subfolder is not the folder's", "Crash", {"Sub/Game.dmp"}, {}},
      {"an empty folder", "Crash", {}, {}},
      {"a star in a parent", "Game*/C?1", {"Game.dmp"}, {"Game.dmp"}, true},
      {"a star that matches another folder", "*", {"Game.dmp"}, {"Game.dmp"}, true},
      {"a backslash in a parent", "Game\\Dev/C\\1", {"Game.dmp"}, {"Game.dmp"}, true},
      {"a backslash before a bracket", "Game\\[Dev", {"Game.dmp"}, {"Game.dmp"}, true},
      {"a star and a backslash in the dump's name",
       "Crash",
       {"*.dmp", "a\\b.DMP"},
       {"*.dmp", "a\\b.DMP"},
       true},
  };
  // Rows marked posix_only are skipped when the host uses Windows path style.
  const bool windows = platform::path::HostStyle() == platform::path::Style::windows;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.posix_only && windows) continue;
    testutil::ScopedTempDir root;
    // Folders a wildcard would match, each with a dump of its own, to catch a pattern search.
    testutil::WriteFile(root / "C1/Other.dmp", "MDMP");
    testutil::WriteFile(root / "C2/Other.dmp", "MDMP");
    const std::string folder = root / row.folder;
    std::filesystem::create_directories(folder);
    for (const std::string& file : row.files) {
      if (file.ends_with('/')) {
        std::filesystem::create_directories(folder + "/" + file);
      } else {
        testutil::WriteFile(folder + "/" + file, "MDMP");
      }
    }
    std::vector<std::string> expected;
    for (const std::string& dump : row.dumps) {
      // Paths are joined in the host's style, in the row's order. Byte order puts "A.DMP" before
      // "b.dmp", since capitals sort first.
      expected.push_back(platform::path::Join({folder, dump}));
    }
    const auto found = crashreport::FindDumps(folder);
    ASSERT_TRUE(found.ok()) << found.error().text;
    EXPECT_EQ(*found, expected);
  }
}

// The three cases are a missing folder, a folder under a missing parent with a bracket in its
// name, and a plain file. Each must fail with an error text that contains the path given.
TEST(FindDumps, AFolderThatCannotBeListedIsAnError) {
  testutil::ScopedTempDir root;
  testutil::WriteFile(root / "file.dmp", "MDMP");
  for (const std::string& folder : {root / "missing", root / "missing [x/C1", root / "file.dmp"}) {
    SCOPED_TRACE(folder);
    const auto found = crashreport::FindDumps(folder);
    ASSERT_FALSE(found.ok());
    EXPECT_NE(found.error().text.find(folder), std::string::npos) << found.error().text;
  }
}

// Failed is true for failed and not_started only. Note is empty unless Failed, and then it names
// what became of the tool, followed by the reason.
TEST(DiagRun, NoteOnlyForAToolThatFailed) {
  using Outcome = crashreport::DiagRun::Outcome;
  struct Row {
    Outcome outcome;
    std::string reason;
    bool failed;
    std::string note;
  } rows[] = {
      {Outcome::ran, "", false, ""},
      {Outcome::not_run, "no dump file in C1", false, ""},
      {Outcome::failed, "exit status 3", true, "The diagnostics tool failed: exit status 3"},
      {Outcome::failed, "signal: killed", true, "The diagnostics tool failed: signal: killed"},
      {Outcome::not_started, "exec: \"t.exe\": file does not exist", true,
       "The diagnostics tool could not be started: exec: \"t.exe\": file does not exist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // Aggregate order is outcome, tool path, reason.
    const crashreport::DiagRun diag{row.outcome, "t.exe", row.reason};
    EXPECT_EQ(diag.Failed(), row.failed);
    EXPECT_EQ(diag.Note(), row.note);
  }
}

// After a tool that failed, the report in the folder may be stale or half written: it is not
// read, and the build version is still the run's.
TEST(GetCrashInfo, NoReportIsReadAfterAToolThatFailed) {
  using Outcome = crashreport::DiagRun::Outcome;
  testutil::ScopedTempDir dir;
  // The same report stays in place for every row, so only the outcome decides whether it is read.
  testutil::WriteFile(dir / "Diagnostics.txt", Section("\nModuleA!FunctionB\n"));
  crashreport::RunState run;
  run.buildVersion = "9";
  struct Row {
    Outcome outcome;
    std::string callstack;
  } rows[] = {
      {Outcome::ran, "\nModuleA!FunctionB\n"},
      {Outcome::not_run, "\nModuleA!FunctionB\n"},
      {Outcome::failed, ""},
      {Outcome::not_started, ""},
  };
  for (const Row& row : rows) {
    // The outcome is printed as its number in the trace.
    SCOPED_TRACE(static_cast<int>(row.outcome));
    const crashreport::CrashInfo info =
        crashreport::GetCrashInfo(run, dir.path(), crashreport::DiagRun{row.outcome, "t", "r"});
    EXPECT_EQ(info.Callstack, row.callstack);
    EXPECT_EQ(info.BuildVersion, "9");
  }
}

// The two fields are placed between braces, separated by a blank, with a line feed after. Empty
// fields give "{ }\n", and a line feed inside a field is left as it is.
TEST(CrashSummary, Format) {
  EXPECT_EQ(crashreport::FormatCrashSummary({}), "{ }\n");
  EXPECT_EQ(crashreport::FormatCrashSummary({"a\nb", "42"}), "{a\nb 42}\n");
}

}  // namespace
