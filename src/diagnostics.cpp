// The diagnostics stage and the crash info read from the tool's report.
#include <algorithm>
#include <functional>
#include <string_view>

#include "crash_report.h"
#include "platform/fs.h"
#include "platform/match.h"
#include "platform/path.h"
#include "platform/process.h"

namespace crashreport {
namespace {

constexpr std::string_view kDumpPattern = "*.dmp";
constexpr std::string_view kReportName = "Diagnostics.txt";
constexpr std::string_view kStartMarker = "<CALLSTACK START>";
constexpr std::string_view kEndMarker = "<CALLSTACK END>";
constexpr int kCallstackLines = 10;

// Position of the first occurrence of `needle`, or npos. Boyer-Moore-Horspool skips most of a
// large report instead of comparing at every byte.
std::size_t FindFirst(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(),
                        std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  return it == haystack.end() ? std::string_view::npos
                              : static_cast<std::size_t>(it - haystack.begin());
}

// Position of the last occurrence of `needle`, or npos: the same search run backwards.
std::size_t FindLast(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.rbegin(), haystack.rend(),
                        std::boyer_moore_horspool_searcher(needle.rbegin(), needle.rend()));
  if (it == haystack.rend()) return std::string_view::npos;
  return static_cast<std::size_t>(haystack.rend() - it) - needle.size();
}

}  // namespace

std::string DiagToolPath() {
  return platform::path::Join(
      {"..", "..", "..", "Engine", "Binaries", "Win64", "MinidumpDiagnostics.exe"});
}

platform::MaybeError RunMinidumpDiag(const std::string& dir) {
  auto dumps = platform::Glob(platform::path::Join({dir, kDumpPattern}));
  if (!dumps) return dumps.error();
  if (dumps->size() != 1) return std::nullopt;
  return platform::RunAndWait(DiagToolPath(), {dumps->front()});
}

std::string ExtractCallstack(std::string_view content) {
  std::size_t start = FindFirst(content, kStartMarker);
  if (start == std::string_view::npos) return {};
  std::size_t end = FindLast(content, kEndMarker);
  // The first start marker is the earliest one; if no end marker follows it, none follows any.
  if (end == std::string_view::npos || end < start + kStartMarker.size()) return {};
  std::string_view section =
      content.substr(start + kStartMarker.size(), end - start - kStartMarker.size());

  // The first ten pieces between line feeds, joined by line feeds again, are simply the section
  // up to its tenth line feed; only that much is ever looked at.
  std::size_t cut = 0;
  int pieces = 1;
  for (;;) {
    std::size_t lf = section.find('\n', cut);
    if (lf == std::string_view::npos) {
      cut = section.size();
      break;
    }
    if (pieces == kCallstackLines) {
      cut = lf;
      break;
    }
    cut = lf + 1;
    ++pieces;
  }
  section = section.substr(0, cut);

  std::string callstack;
  callstack.reserve(section.size() + section.size() / 8);
  for (char c : section) {
    callstack.push_back(c);
    if (c == '\\') callstack.push_back('\\');
  }
  return callstack;
}

CrashInfo GetCrashInfo(const std::string& dir) {
  std::string diag_filename = platform::path::Join({dir, kReportName});
  auto status = platform::fs::Stat(diag_filename);
  if (!status && status.error().kind == platform::ErrorKind::not_exist) return CrashInfo{};
  // A report that cannot be read leaves the call stack empty; the build is still known.
  auto content = platform::fs::ReadFile(diag_filename);
  CrashInfo info;
  if (content) info.Callstack = ExtractCallstack(*content);
  info.BuildVersion = buildVersion;
  return info;
}

std::string FormatCrashSummary(const CrashInfo& info) {
  return "{" + info.Callstack + " " + info.BuildVersion + "}\n";
}

}  // namespace crashreport
