// A stand-in for the minidump diagnostics tool, for tests.
//
// It appends a record of how it was started to the file named by STANDIN_LOG:
//   call
//   arg <argument>            one line per argument
//   streams <in> <out> <err>  "null" or "other" for each standard stream
//   cwd <working folder>
// then writes Diagnostics.txt beside the dump (the first argument): the content of the file
// named by STANDIN_REPORT, or a small report of its own when that is unset; nothing when it is
// "none". When STANDIN_REPORT_BYTES is set, the report is instead exactly that many bytes long:
// filler lines, then the call-stack section of LargeReportSection() at the very end, written in
// pieces so that the tool never holds more than one piece of it. It sleeps STANDIN_SLEEP_MS
// milliseconds and ends with the status STANDIN_EXIT.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "standin.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::filesystem::path FromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string DefaultReport() {
  return "Diagnostics of the stand-in tool\n"
         "<CALLSTACK START>\n"
         "Game!Actor::Tick() [C:\\Src\\Game\\Actor.cpp:42]\n"
         "Game!World::Tick() [C:\\Src\\Game\\World.cpp:7]\n"
         "<CALLSTACK END>\n";
}

// The section that ends a report of STANDIN_REPORT_BYTES bytes.
std::string LargeReportSection() {
  return "<CALLSTACK START>\n"
         "Game!LargeReport::Crash() [C:\\Src\\Game\\Large.cpp:1]\n"
         "Game!World::Tick() [C:\\Src\\Game\\World.cpp:7]\n"
         "<CALLSTACK END>\n";
}

// Writes `size` bytes of report to `target` in pieces of 1 MiB: filler lines, then the section.
// A size below the section's own gives the section alone.
void WriteLargeReport(const std::filesystem::path& target, std::uint64_t size) {
  const std::string section = LargeReportSection();
  std::uint64_t filler = size > section.size() ? size - section.size() : 0;
  constexpr std::size_t kPiece = 1 << 20;
  const std::string line = "filler line of a large report, nothing to see here.............\n";
  std::unique_ptr<char[]> piece(new char[kPiece]);
  for (std::size_t i = 0; i < kPiece; ++i) piece[i] = line[i % line.size()];
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  while (filler > 0 && out) {
    const std::size_t n = filler < kPiece ? static_cast<std::size_t>(filler) : kPiece;
    out.write(piece.get(), static_cast<std::streamsize>(n));
    filler -= n;
  }
  out << section;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = standin::Arguments(argc, argv);

  if (std::string log = Env("STANDIN_LOG"); !log.empty()) {
    std::ostringstream record;
    record << "call\n";
    for (std::size_t i = 1; i < args.size(); ++i) record << "arg " << args[i] << "\n";
    record << "streams";
    for (int fd = 0; fd < 3; ++fd) record << (standin::IsNullDevice(fd) ? " null" : " other");
    record << "\n";
    auto cwd = std::filesystem::current_path().u8string();
    record << "cwd " << std::string(cwd.begin(), cwd.end()) << "\n";
    std::ofstream(FromUtf8(log), std::ios::app | std::ios::binary) << record.str();
  }

  if (args.size() >= 2) {
    std::string source = Env("STANDIN_REPORT");
    auto target = FromUtf8(args[1]).parent_path() / "Diagnostics.txt";
    if (std::string bytes = Env("STANDIN_REPORT_BYTES"); !bytes.empty()) {
      WriteLargeReport(target, std::stoull(bytes));
    } else if (source != "none") {
      std::string report = DefaultReport();
      if (!source.empty()) {
        std::ifstream in(FromUtf8(source), std::ios::binary);
        report.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      std::ofstream(target, std::ios::binary | std::ios::trunc) << report;
    }
  }

  if (std::string sleep_ms = Env("STANDIN_SLEEP_MS"); !sleep_ms.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(sleep_ms)));
  }
  std::string status = Env("STANDIN_EXIT");
  standin::Exit(status.empty() ? 0UL : std::stoul(status));
}
