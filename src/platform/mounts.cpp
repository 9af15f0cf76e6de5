// Mount points: reading fstab and mountinfo texts, and judging a path against them. Pure, so
// that it is tested on every host.
#include "platform/mounts.h"

#include <algorithm>

#include "platform/path.h"

namespace platform::mounts {
namespace {

constexpr std::string_view kBlanks = " \t";

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// A field with its escapes undone: a backslash and three octal digits stand for that byte
// ("\040" is a blank); any other backslash stays as it is.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
        IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out.push_back(static_cast<char>(value & 0xFF));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The fields of one line, split at runs of blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = line.find_first_not_of(kBlanks);
  while (at != std::string_view::npos) {
    const std::size_t end = line.find_first_of(kBlanks, at);
    fields.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    at = end == std::string_view::npos ? end : line.find_first_not_of(kBlanks, end);
  }
  return fields;
}

// Calls `each` with every line of `text`, its line break and carriage return left out.
template <typename Each>
void ForEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// True when the comma-separated `options` hold `option`.
bool HasOption(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    const std::size_t end = options.find(',');
    if (options.substr(0, end) == option) return true;
    if (end == std::string_view::npos) break;
    options.remove_prefix(end + 1);
  }
  return false;
}

// True when `path` is `folder` or lies below it; both absolute and cleaned.
bool AtOrBelow(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

std::string Cleaned(std::string_view path) {
  return platform::path::Clean(path, platform::path::Style::posix);
}

}  // namespace

std::vector<FstabEntry> ParseFstab(std::string_view text) {
  std::vector<FstabEntry> entries;
  ForEachLine(text, [&](std::string_view line) {
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 2 || fields[0].starts_with('#')) return;
    const std::string mount_point = Unescape(fields[1]);
    if (!mount_point.starts_with('/')) return;  // "none", "swap"
    const std::string_view type = fields.size() > 2 ? fields[2] : "";
    if (type == "swap") return;
    const std::string_view options = fields.size() > 3 ? fields[3] : "";
    const bool automount = type == "autofs" || HasOption(options, "x-systemd.automount");
    entries.push_back({Cleaned(mount_point), automount});
  });
  return entries;
}

std::vector<std::string> ParseMountinfo(std::string_view text) {
  std::vector<std::string> mounted;
  ForEachLine(text, [&](std::string_view line) {
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 5) return;
    const std::string mount_point = Unescape(fields[4]);
    if (mount_point.starts_with('/')) mounted.push_back(Cleaned(mount_point));
  });
  return mounted;
}

std::optional<std::string> UnmountedMountPointAbove(std::string_view path, std::string_view fstab,
                                                    std::string_view mountinfo) {
  return UnmountedMountPointAbove(path, ParseFstab(fstab), ParseMountinfo(mountinfo));
}

std::optional<std::string> UnmountedMountPointAbove(std::string_view path,
                                                    const std::vector<FstabEntry>& named,
                                                    std::vector<std::string> mounted) {
  const std::string target = Cleaned(path);
  // Mounted now, or mounted on access. The root file system is always there, even where
  // mountinfo does not list it (a process whose root is a folder of another file system).
  mounted.emplace_back("/");
  for (const FstabEntry& entry : named) {
    if (entry.automount) mounted.push_back(entry.mount_point);
  }
  const auto is_mounted = [&](const std::string& point) {
    return std::find(mounted.begin(), mounted.end(), point) != mounted.end();
  };
  std::optional<std::string> deepest;
  for (const FstabEntry& entry : named) {
    if (!AtOrBelow(target, entry.mount_point) || is_mounted(entry.mount_point)) continue;
    if (!deepest || entry.mount_point.size() > deepest->size()) deepest = entry.mount_point;
  }
  if (!deepest) return std::nullopt;
  // A file system mounted below the missing one, at or above the path, holds the path.
  const bool held_below = std::any_of(mounted.begin(), mounted.end(), [&](const std::string& p) {
    return p.size() > deepest->size() && AtOrBelow(p, *deepest) && AtOrBelow(target, p);
  });
  if (held_below) return std::nullopt;
  return deepest;
}

}  // namespace platform::mounts
