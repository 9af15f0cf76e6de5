// The diagnostics stage and the crash info read from the tool's report.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "diagnostics.h"
#include "platform/fs/fs.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/process/process.h"
#include "platform/text.h"
#include "run_state.h"

namespace crashreport {
namespace {

constexpr std::string_view kDumpSuffix = ".dmp";
constexpr std::string_view kReportName = "Diagnostics.txt";
constexpr std::string_view kStartMarker = "<CALLSTACK START>";
constexpr std::string_view kEndMarker = "<CALLSTACK END>";
constexpr std::string_view kCommonPrefix = "<CALLSTACK ";
constexpr int kCallstackLines = 10;
// A longer call-stack line is cut at this many bytes, on a character boundary, and marked.
constexpr std::size_t kLineBytes = 1000;
constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // …
// The bytes kept of each line: enough to tell whether the cut would split a character.
constexpr std::size_t kLineKept = kLineBytes + 3;

}  // namespace

std::string DiagToolPath() {
  return platform::path::Join(
      {"..", "..", "..", "Engine", "Binaries", "Win64", "MinidumpDiagnostics.exe"});
}

bool IsDumpName(std::string_view name) {
  // Unicode lower-casing turns only D/M/P (and d/m/p) into the bytes d, m, p, so this ASCII test
  // of the last four bytes equals lower-casing the whole name first.
  return name.size() >= kDumpSuffix.size() &&
         platform::EqualsIgnoreCaseAscii(name.substr(name.size() - kDumpSuffix.size()),
                                         kDumpSuffix);
}

platform::Result<std::vector<std::string>> FindDumps(const std::string& dir) {
  auto entries = platform::fs::ReadDir(dir);
  if (!entries) return entries.error();
  std::vector<std::string> dumps;
  for (const platform::fs::DirEntry& entry : *entries) {
    if (!IsDumpName(entry.name)) continue;
    std::string path = platform::path::Join({dir, entry.name});
    platform::fs::FileType type = entry.info.type;
    if (type == platform::fs::FileType::symlink) {
      auto target = platform::fs::Stat(path);
      if (!target) continue;
      type = target->type;
    }
    if (type == platform::fs::FileType::regular) dumps.push_back(std::move(path));
  }
  return dumps;
}

std::string DiagRun::Note() const {
  switch (outcome) {
    case Outcome::failed:
      return "The diagnostics tool failed: " + reason;
    case Outcome::not_started:
      return "The diagnostics tool could not be started: " + reason;
    case Outcome::ran:
    case Outcome::not_run:
      break;
  }
  return {};
}

DiagRun RunMinidumpDiag(const std::string& dir, const std::string& tool) {
  DiagRun diag{DiagRun::Outcome::not_run, tool, {}};
  auto dumps = FindDumps(dir);
  if (!dumps) {
    diag.reason = "the crash folder cannot be listed: " + dumps.error().text;
  } else if (dumps->empty()) {
    diag.reason = "no dump file in " + dir;
  } else if (dumps->size() > 1) {
    diag.reason = std::to_string(dumps->size()) + " dump files in " + dir;
  }
  if (!diag.reason.empty()) {
    platform::Log(diag.reason + "; the diagnostics tool was not run");
    return diag;
  }

  platform::Result<void> ran = platform::RunAndWait(tool, {dumps->front()});
  if (ran) {
    diag.outcome = DiagRun::Outcome::ran;
    return diag;
  }
  const bool started = ran.error().kind != platform::ErrorKind::not_started;
  diag.outcome = started ? DiagRun::Outcome::failed : DiagRun::Outcome::not_started;
  diag.reason = ran.error().text;
  // The path as the working folder resolves it, so that the log says which file was meant.
  auto absolute = platform::fs::Absolute(tool);
  platform::Log("the diagnostics tool " + (absolute ? *absolute : tool) +
                (started ? " failed: " : " could not be started: ") + diag.reason +
                "; the crash is filed and announced without its report");
  return diag;
}

namespace {

// Finds the call-stack section in a report read piece by piece, so that a report of any size is
// scanned in one pass with a small buffer: the section starts after the first start marker and
// ends at the last end marker, and only its first ten pieces are ever kept.
class CallstackScanner {
 public:
  void Feed(std::string_view chunk) {
    // A marker that began in the previous piece is completed from the start of this one.
    if (!tail_.empty()) {
      std::string seam = tail_;
      seam.append(chunk.substr(0, std::min(chunk.size(), kSeam)));
      ScanMarkers(seam, base_ - tail_.size(), tail_.size());
    }
    ScanMarkers(chunk, base_, chunk.size());
    if (section_begin_ && !prefix_full_) KeepPrefix(chunk);
    tail_.append(chunk.substr(chunk.size() - std::min(chunk.size(), kSeam)));
    tail_.erase(0, tail_.size() - std::min(tail_.size(), kSeam));
    base_ += chunk.size();
  }

  std::string Finish() const {
    // The first start marker is the earliest one; if no end marker follows it, none follows any.
    if (!section_begin_ || !last_end_ || *last_end_ < *section_begin_) return {};
    const std::uint64_t end = *last_end_;
    std::string callstack;
    for (std::size_t i = 0; i < lines_.size() && lines_[i].begin <= end; ++i) {
      const Line& line = lines_[i];
      if (i > 0) callstack.push_back('\n');
      const std::uint64_t size = std::min(line.size, end - line.begin);
      std::string_view kept(line.kept);
      kept = kept.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kept.size())));
      const bool cut = size > kLineBytes;
      if (cut) kept = kept.substr(0, platform::Utf8CutPoint(kept, kLineBytes));
      for (char c : kept) {
        callstack.push_back(c);
        if (c == '\\') callstack.push_back('\\');
      }
      if (cut) callstack.append(kCutMark);
    }
    return callstack;
  }

 private:
  // Both markers begin with "<CALLSTACK ", so one search finds them both. Only markers that
  // begin before `limit` in `text` (which starts at offset `base` of the report) count. The
  // search looks for the prefix's 'K', a letter rare in log text, with memchr, which runs at
  // memory speed, and compares the prefix only there.
  void ScanMarkers(std::string_view text, std::uint64_t base, std::size_t limit) {
    constexpr std::size_t kRare = kCommonPrefix.find('K');
    const char* const first = text.data();
    const char* const last = first + text.size();
    for (const char* k = first + std::min(text.size(), kRare); k < last; ++k) {
      k = static_cast<const char*>(std::memchr(k, 'K', static_cast<std::size_t>(last - k)));
      if (k == nullptr) return;
      const auto at = static_cast<std::size_t>(k - first) - kRare;
      if (at >= limit) return;
      std::string_view rest = text.substr(at);
      if (rest.substr(0, kCommonPrefix.size()) != kCommonPrefix) continue;
      if (!section_begin_ && rest.substr(0, kStartMarker.size()) == kStartMarker) {
        section_begin_ = base + at + kStartMarker.size();
      } else if (rest.substr(0, kEndMarker.size()) == kEndMarker) {
        last_end_ = base + at;
      }
    }
  }

  // Takes the section's new bytes into its lines, up to the tenth line feed: the first ten pieces
  // between line feeds. Of each line only its start is kept, and its length counted.
  void KeepPrefix(std::string_view chunk) {
    const std::uint64_t from = std::max(*section_begin_, kept_upto_);
    if (from >= base_ + chunk.size()) return;
    if (lines_.empty()) lines_.push_back(Line{*section_begin_, 0, {}});
    std::string_view fresh = chunk.substr(static_cast<std::size_t>(from - base_));
    std::uint64_t offset = from;
    for (;;) {
      Line& line = lines_.back();
      const std::size_t feed = fresh.find('\n');
      const std::string_view part = fresh.substr(0, feed);
      if (line.kept.size() < kLineKept) {
        line.kept.append(part.substr(0, kLineKept - line.kept.size()));
      }
      line.size += part.size();
      if (feed == std::string_view::npos) break;
      if (lines_.size() == kCallstackLines) {
        prefix_full_ = true;
        return;
      }
      offset += feed + 1;
      lines_.push_back(Line{offset, 0, {}});
      fresh.remove_prefix(feed + 1);
    }
    kept_upto_ = base_ + chunk.size();
  }

  // A line of the section: where it begins in the report, its length so far (up to its line
  // feed), and its first bytes.
  struct Line {
    std::uint64_t begin = 0;
    std::uint64_t size = 0;
    std::string kept;
  };

  // Long enough to hold the start of any marker that a piece ends in the middle of.
  static constexpr std::size_t kSeam = 16;
  std::string tail_;        // the last bytes of the previous piece
  std::uint64_t base_ = 0;  // offset in the report of the current piece
  std::optional<std::uint64_t> section_begin_;
  std::optional<std::uint64_t> last_end_;
  std::vector<Line> lines_;  // at most ten
  std::uint64_t kept_upto_ = 0;
  bool prefix_full_ = false;
};

}  // namespace

std::string ExtractCallstack(std::string_view content) {
  CallstackScanner scanner;
  scanner.Feed(content);
  return scanner.Finish();
}

CrashInfo GetCrashInfo(const RunState& run, const std::string& dir) {
  std::string diag_filename = platform::path::Join({dir, kReportName});
  auto status = platform::fs::Stat(diag_filename);
  // The build version comes from the command line: it is known with a report or without one.
  CrashInfo info;
  info.BuildVersion = run.buildVersion;
  if (!status && status.error().kind == platform::ErrorKind::not_exist) return info;

  // A report that cannot be read leaves the call stack empty; the build is still known. A report
  // whose status is known is read only when it is a regular file: a FIFO or a device could keep
  // the run waiting for ever. A status check that fails for another reason than a missing file
  // does not stop the read: opening and reading give their own answer.
  if (status && status->type != platform::fs::FileType::regular) return info;
  auto file = platform::fs::File::Open(diag_filename, platform::fs::File::Mode::read);
  if (!file) return info;
  CallstackScanner scanner;
  std::vector<char> buffer(256 << 10);
  for (;;) {
    auto got = file->Read(buffer.data(), buffer.size());
    if (!got) return info;
    if (*got == 0) break;
    scanner.Feed(std::string_view(buffer.data(), *got));
  }
  info.Callstack = scanner.Finish();
  return info;
}

CrashInfo GetCrashInfo(const RunState& run, const std::string& dir, const DiagRun& diag) {
  if (diag.Failed()) return CrashInfo{{}, run.buildVersion};
  return GetCrashInfo(run, dir);
}

std::string FormatCrashSummary(const CrashInfo& info) {
  return "{" + info.Callstack + " " + info.BuildVersion + "}\n";
}

}  // namespace crashreport
