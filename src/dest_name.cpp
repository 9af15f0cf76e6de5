// The name of a crash's copy in its user folder.
#include "dest_name.h"

#include <algorithm>
#include <charconv>

#include "filing.h"
#include "grouping/groups.h"
#include "platform/text.h"

namespace crashreport {
namespace {

using platform::path::Style;

// Candidates tried before giving up on a free name: a user folder holding this many copies of
// one crash folder name is no folder a person uses.
constexpr int kMaxCandidates = 10000;

bool IsWindows(Style style) {
  return (style == Style::native ? platform::path::HostStyle() : style) == Style::windows;
}

// The longest start of `name` that ends on a character boundary and is at most `room` long.
std::string_view CutTo(std::string_view name, std::size_t room, Style style) {
  if (!IsWindows(style)) return name.substr(0, platform::Utf8CutPoint(name, room));
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < name.size()) {
    const platform::Utf8Char ch = platform::DecodeUtf8(name, at);
    const std::size_t width = ch.valid && ch.code >= 0x10000 ? 2 : 1;
    if (units + width > room) break;
    units += width;
    at += ch.size;
  }
  return name.substr(0, at);
}

// A name of its own in any folder, on either system: not empty, not "." or "..", without
// separators or control characters.
bool IsSingleName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

std::size_t NameLength(std::string_view name, Style style) {
  if (!IsWindows(style)) return name.size();
  std::size_t units = 0;
  for (std::size_t at = 0; at < name.size();) {
    const platform::Utf8Char ch = platform::DecodeUtf8(name, at);
    units += ch.valid && ch.code >= 0x10000 ? 2 : 1;
    at += ch.size;
  }
  return units;
}

bool IsReservedName(std::string_view name) {
  return IsStagingName(name) || IsStagingLockName(name);
}

bool NamesGroupsFolder(std::string_view name) {
  const std::size_t end = name.find_last_not_of(". ");
  // Only dots and blanks: no name of its own at all, never the groups' folder.
  if (end == std::string_view::npos) return false;
  return platform::EqualsIgnoreCaseAscii(name.substr(0, end + 1), grouping::kGroupsFolder);
}

std::string FilingName(std::string_view name) {
  std::string filed(name);
  if (NamesGroupsFolder(name)) filed[0] = '_';
  return filed;
}

std::string CandidateName(std::string_view name, int n, Style style) {
  if (n <= 1) return std::string(name);
  const std::string suffix = " (" + std::to_string(n) + ")";
  const std::size_t room = kMaxNameLength - suffix.size();
  std::string candidate(NameLength(name, style) <= room ? name : CutTo(name, room, style));
  return candidate + suffix;
}

std::string ChooseName(std::string_view name, const std::function<bool(const std::string&)>& taken,
                       Style style) {
  const std::string filed = FilingName(name);
  for (int n = 1; n <= kMaxCandidates; ++n) {
    std::string candidate = CandidateName(filed, n, style);
    if (!IsReservedName(candidate) && !taken(candidate)) return candidate;
  }
  // Every candidate taken: the name itself, which the filing then finds already there.
  return CandidateName(filed, IsReservedName(filed) ? 2 : 1, style);
}

bool IsNameFor(std::string_view chosen, std::string_view name, Style style) {
  if (!IsSingleName(chosen) || IsReservedName(chosen) || NamesGroupsFolder(chosen)) return false;
  const std::string filed = FilingName(name);
  if (chosen == filed) return true;
  // "<name, perhaps cut> (<n>)", n from 2 on, written without leading zeros.
  if (!chosen.ends_with(')')) return false;
  const std::size_t open = chosen.rfind(" (");
  if (open == std::string_view::npos) return false;
  const std::string_view digits = chosen.substr(open + 2, chosen.size() - open - 3);
  int n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.starts_with('0') ||
      n < 2 || n > kMaxCandidates) {
    return false;
  }
  return CandidateName(filed, n, style) == chosen;
}

}  // namespace crashreport
