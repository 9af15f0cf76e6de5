// A slow reference for the call stack taken from a report, written from what the section is
// rather than how the program scans for it: the text between the first "<CALLSTACK START>" that
// has a "<CALLSTACK END>" after it and the last "<CALLSTACK END>", backslashes doubled, split at
// line feeds, the first ten pieces joined by line feeds again; empty when there is no such
// section. The whole report is held and searched at once, so that a scanner reading it in pieces
// can be checked against it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// Every position where `needle` starts in `text`, overlapping ones included.
inline std::vector<std::size_t> Occurrences(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> at;
  for (std::size_t i = text.find(needle); i != std::string_view::npos;
       i = text.find(needle, i + 1)) {
    at.push_back(i);
  }
  return at;
}

inline std::string Callstack(std::string_view content) {
  constexpr std::string_view kStart = "<CALLSTACK START>";
  constexpr std::string_view kEnd = "<CALLSTACK END>";
  const std::vector<std::size_t> starts = Occurrences(content, kStart);
  const std::vector<std::size_t> ends = Occurrences(content, kEnd);
  if (ends.empty()) return {};
  const std::size_t last_end = ends.back();
  std::size_t from = std::string_view::npos;
  for (std::size_t s : starts) {
    if (last_end >= s + kStart.size()) {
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

}  // namespace reference
