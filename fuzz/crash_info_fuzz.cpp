// Fuzzes the call-stack extraction against a slow reference written from its description: the
// text between the first "<CALLSTACK START>" that has a "<CALLSTACK END>" after it and the last
// "<CALLSTACK END>", backslashes doubled, split at line feeds, the first ten pieces joined by
// line feeds again; empty when there is no such section. The input is the report's content.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crash_report.h"
#include "fuzz_check.h"

namespace {

constexpr std::string_view kStart = "<CALLSTACK START>";
constexpr std::string_view kEnd = "<CALLSTACK END>";

// Every position where `needle` starts, by comparing at each byte.
std::vector<std::size_t> Occurrences(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (text.compare(i, needle.size(), needle) == 0) at.push_back(i);
  }
  return at;
}

std::string Reference(std::string_view content) {
  const std::vector<std::size_t> starts = Occurrences(content, kStart);
  const std::vector<std::size_t> ends = Occurrences(content, kEnd);
  if (ends.empty()) return {};
  const std::size_t last_end = ends.back();
  std::size_t from = std::string_view::npos;
  for (std::size_t s : starts) {
    bool end_after = false;
    for (std::size_t e : ends) end_after = end_after || e >= s + kStart.size();
    if (end_after) {
      from = s + kStart.size();
      break;
    }
  }
  if (from == std::string_view::npos) return {};
  const std::string_view capture = content.substr(from, last_end - from);

  std::string doubled;
  for (char c : capture) {
    doubled += c;
    if (c == '\\') doubled += '\\';
  }
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : doubled) {
    if (c == '\n') {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  pieces.push_back(piece);
  if (pieces.size() > 10) pieces.resize(10);
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += pieces[i];
  }
  return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = fuzz::AsText(data, size);
  const std::string got = crashreport::ExtractCallstack(content);
  const std::string want = Reference(content);
  FUZZ_CHECK(got == want, "content=" + fuzz::Show(content) + "\ngot=" + fuzz::Show(got) +
                              "\nreference=" + fuzz::Show(want));
  return 0;
}
