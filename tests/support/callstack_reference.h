// A slow reference for the call stack taken from a report, written from what the section is
// rather than how the program scans for it: the text between the first "<CALLSTACK START>" that
// has a "<CALLSTACK END>" after it and the last "<CALLSTACK END>", split at line feeds, the first
// ten pieces each cut to its longest start of at most 1,000 bytes that splits no well-formed
// UTF-8 character and marked with "…" when cut, backslashes doubled, joined by line feeds again;
// empty when there is no such section. The whole report is held and searched at once, so that a
// scanner reading it in pieces can be checked against it.
#pragma once

#include <cstddef>
#include <cstdint>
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

// True when `bytes` is one well-formed UTF-8 character of two to four bytes.
inline bool IsWellFormed(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    if ((at(i) & 0xC0) != 0x80) return false;
  }
  const std::uint32_t lead = at(0);
  if (bytes.size() == 2) return lead >= 0xC2 && lead <= 0xDF;
  std::uint32_t code = bytes.size() == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = 1; i < bytes.size(); ++i) code = (code << 6) | (at(i) & 0x3F);
  if (bytes.size() == 3) return code >= 0x800 && (code < 0xD800 || code > 0xDFFF);
  return code >= 0x10000 && code <= 0x10FFFF;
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

  std::vector<std::string> pieces;
  std::string piece;
  for (char c : capture) {
    if (c == '\n') {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  pieces.push_back(piece);
  if (pieces.size() > 10) pieces.resize(10);
  for (std::string& p : pieces) {
    if (p.size() <= 1000) continue;
    // Back from byte 1,000 to the first byte of the character that holds it, when that
    // character is well-formed and does not end exactly there.
    std::size_t cut = 1000;
    for (std::size_t lead = 1000; lead + 4 > 1000 && lead > 0; --lead) {
      const auto b = static_cast<unsigned char>(p[lead - 1]);
      if ((b & 0xC0) == 0x80) continue;
      const std::size_t size = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
      if (size > 1 && b < 0xF5 && lead - 1 + size > 1000 && lead - 1 + size <= p.size() &&
          IsWellFormed(std::string_view(p).substr(lead - 1, size))) {
        cut = lead - 1;
      }
      break;
    }
    p = p.substr(0, cut) + "\xE2\x80\xA6";
  }
  for (std::string& p : pieces) {
    std::string doubled;
    for (char c : p) {
      doubled += c;
      if (c == '\\') doubled += '\\';
    }
    p = doubled;
  }
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += pieces[i];
  }
  return joined;
}

}  // namespace reference
