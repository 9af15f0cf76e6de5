// A stand-in for the minidump diagnostics tool, for tests.
//
// It appends a record of how it was started to the file named by STANDIN_LOG:
//   call
//   arg <argument>            one line per argument
//   streams <in> <out> <err>  "null" or "other" for each standard stream
//   cwd <working folder>
// then writes Diagnostics.txt beside the dump (the first argument): the content of the file
// named by STANDIN_REPORT, or a small report of its own when that is unset; nothing when it is
// "none". It sleeps STANDIN_SLEEP_MS milliseconds and ends with the status STANDIN_EXIT.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
         "Game!AActor::Tick() [C:\\Src\\Game\\Actor.cpp:42]\n"
         "Game!UWorld::Tick() [C:\\Src\\Game\\World.cpp:7]\n"
         "<CALLSTACK END>\n";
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
    if (source != "none") {
      std::string report = DefaultReport();
      if (!source.empty()) {
        std::ifstream in(FromUtf8(source), std::ios::binary);
        report.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      auto target = FromUtf8(args[1]).parent_path() / "Diagnostics.txt";
      std::ofstream(target, std::ios::binary | std::ios::trunc) << report;
    }
  }

  if (std::string sleep_ms = Env("STANDIN_SLEEP_MS"); !sleep_ms.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(sleep_ms)));
  }
  std::string status = Env("STANDIN_EXIT");
  standin::Exit(status.empty() ? 0UL : std::stoul(status));
}
