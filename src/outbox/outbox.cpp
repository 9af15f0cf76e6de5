// The outbox folder: entries written whole, claimed by rename, bounded, and bad ones set aside.
#include "outbox/outbox.h"

#include <algorithm>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/path.h"
#include "platform/system/system.h"

namespace outbox {
namespace {

namespace fs = platform::fs;
using platform::Error;
using platform::ErrorKind;
using platform::Result;

constexpr std::string_view kEntrySuffix = ".entry";
constexpr std::string_view kClaimMark = ".claimed-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr char kBadFolder[] = "bad";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::chrono::nanoseconds Distance(Clock::time_point a, Clock::time_point b) {
  return a > b ? a - b : b - a;
}

// "<entry>.claimed-<stamp>-<run>": the entry's name, and when it was claimed (nothing when that
// cannot be read).
struct ClaimName {
  std::string entry;
  std::optional<Clock::time_point> since;
};
std::optional<ClaimName> ParseClaimName(std::string_view name) {
  const std::size_t mark = name.find(std::string(kEntrySuffix) + std::string(kClaimMark));
  if (mark == std::string_view::npos) return std::nullopt;
  ClaimName claim;
  claim.entry = std::string(name.substr(0, mark + kEntrySuffix.size()));
  const std::string_view rest = name.substr(mark + kEntrySuffix.size() + kClaimMark.size());
  if (rest.size() > 20 && rest[20] == '-') claim.since = ParseStamp(rest.substr(0, 20));
  return claim;
}

// An entry that may be claimed: waiting under its own name, or held by a claim that was
// abandoned.
struct Candidate {
  std::string name;     // as an entry
  std::string current;  // its file's name now
  std::uint64_t size = 0;
};

std::vector<Candidate> Candidates(const std::vector<fs::DirEntry>& listing, Clock::time_point now) {
  std::vector<Candidate> candidates;
  for (const fs::DirEntry& e : listing) {
    if (e.info.type != fs::FileType::regular) continue;
    if (EndsWith(e.name, kEntrySuffix)) {
      candidates.push_back({e.name, e.name, e.info.size});
    } else if (std::optional<ClaimName> claim = ParseClaimName(e.name)) {
      // A claim from a clock far ahead is as stale as one far behind.
      if (!claim->since || Distance(now, *claim->since) >= kAbandonedAfter) {
        candidates.push_back({claim->entry, e.name, e.info.size});
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  return candidates;
}

std::string KindText(EntryKind kind) {
  return kind == EntryKind::message ? "the message for " : "the filing of ";
}

}  // namespace

std::string Dropped::Describe() const {
  std::string text = "outbox: dropped " + KindText(kind) + crash_name + " (" + name + "): ";
  switch (reason) {
    case Reason::tried_too_often:
      text += "tried " + std::to_string(tries) + " times";
      break;
    case Reason::too_old:
      text += "made " + FormatStamp(made) + ", more than " +
              std::to_string(std::chrono::duration_cast<std::chrono::days>(kMaxAge).count()) +
              " days ago";
      break;
    case Reason::too_many:
      text += "more than " + std::to_string(kMaxEntries) + " entries waiting";
      break;
  }
  return text;
}

Result<Outbox> Outbox::Open(std::string dir, std::string run_id, Log log) {
  if (dir.empty()) return Error{"no outbox folder given"};
  if (Result<void> made = fs::MkdirAll(dir, 0700); !made) return made.error();
  Outbox outbox(std::move(dir), std::move(run_id), std::move(log));
  // A folder that exists may still refuse new files: find out now, not when an entry is lost.
  // The probe is not flushed: nothing in it needs keeping, and a run must start at once.
  Result<std::string> random = platform::RandomHex(8);
  if (!random) return random.error();
  const std::string probe = outbox.PathOf(*random + std::string(kTemporarySuffix));
  Result<fs::File> file = fs::File::Open(probe, fs::File::Mode::create_read_write, 0600);
  if (!file) return file.error();
  Result<void> closed = file->Close();
  if (Result<void> removed = fs::Remove(probe); closed && !removed) closed = removed;
  if (!closed) return closed.error();
  return outbox;
}

std::string Outbox::PathOf(const std::string& name) const {
  return platform::path::Join({dir_, name});
}

void Outbox::Say(const std::string& line) const {
  if (log_) log_(line);
}

Result<std::string> Outbox::WriteTemporary(const std::string& text) const {
  Result<std::string> random = platform::RandomHex(8);
  if (!random) return random.error();
  const std::string path = PathOf(*random + std::string(kTemporarySuffix));
  Result<fs::File> file = fs::File::Open(path, fs::File::Mode::create_read_write, 0600);
  if (!file) return file.error();
  Result<void> written = file->Write(text);
  if (written) written = file->Sync();
  Result<void> closed = file->Close();
  if (written && !closed) written = closed;
  if (!written) {
    fs::Remove(path);
    return written.error();
  }
  return path;
}

Result<std::string> Outbox::Keep(const Entry& entry) const {
  Result<std::string> random = platform::RandomHex(8);
  if (!random) return random.error();
  const std::string name = FormatStamp(entry.made) + "-" + *random + std::string(kEntrySuffix);
  Result<std::string> temporary = WriteTemporary(EncodeEntry(entry));
  if (!temporary) return temporary.error();
  if (Result<void> renamed = fs::Rename(*temporary, PathOf(name)); !renamed) {
    fs::Remove(*temporary);
    return renamed.error();
  }
  return name;
}

Result<std::vector<std::string>> Outbox::List() const {
  Result<std::vector<fs::DirEntry>> listing = fs::ReadDir(dir_);
  if (!listing) return listing.error();
  std::vector<std::string> names;
  for (const fs::DirEntry& e : *listing) {
    if (e.info.type == fs::FileType::regular && EndsWith(e.name, kEntrySuffix)) {
      names.push_back(e.name);
    }
  }
  return names;  // ReadDir sorts by name, which is by time
}

Result<std::optional<std::string>> Outbox::Take(const std::string& current, const std::string& name,
                                                Clock::time_point now) const {
  const std::string claimed =
      PathOf(name + std::string(kClaimMark) + FormatStamp(now) + "-" + run_id_);
  Result<void> renamed = fs::Rename(PathOf(current), claimed);
  if (renamed) return std::optional<std::string>(claimed);
  // Gone: another run claimed it first, or finished with it.
  if (renamed.error().kind == ErrorKind::not_exist) return std::optional<std::string>();
  return renamed.error();
}

void Outbox::SetAside(const std::string& path, const std::string& name,
                      const std::string& why) const {
  const std::string bad = PathOf(kBadFolder);
  Result<void> moved = fs::MkdirAll(bad, 0700);
  std::string target = platform::path::Join({bad, name});
  if (moved) moved = fs::Rename(path, target);
  if (!moved && moved.error().kind == ErrorKind::exists) {
    if (Result<std::string> random = platform::RandomHex(4)) {
      target += "-" + *random;
      moved = fs::Rename(path, target);
    }
  }
  if (moved) {
    Say("outbox: " + name + " cannot be read (" + why + "); set aside as " + target);
  } else {
    // Left claimed: a later run takes it again once the claim is abandoned.
    Say("outbox: " + name + " cannot be read (" + why + ") nor set aside: " + moved.error().text);
  }
}

std::optional<Entry> Outbox::Read(const std::string& path, const std::string& name,
                                  std::uint64_t size) const {
  if (size > kMaxEntryBytes) {
    SetAside(path, name, "larger than " + std::to_string(kMaxEntryBytes) + " bytes");
    return std::nullopt;
  }
  Result<std::string> text = fs::ReadFile(path);
  if (!text) {
    SetAside(path, name, text.error().text);
    return std::nullopt;
  }
  Result<Entry> entry = DecodeEntry(*text);
  if (!entry) {
    SetAside(path, name, entry.error().text);
    return std::nullopt;
  }
  return std::move(*entry);
}

Result<std::optional<Claimed>> Outbox::ClaimNext(
    Clock::time_point now, const std::function<bool(const Entry&)>& wanted) const {
  Result<std::vector<fs::DirEntry>> listing = fs::ReadDir(dir_);
  if (!listing) return listing.error();
  for (const Candidate& candidate : Candidates(*listing, now)) {
    Result<std::optional<std::string>> taken = Take(candidate.current, candidate.name, now);
    if (!taken) return taken.error();
    if (!*taken) continue;
    std::optional<Entry> entry = Read(**taken, candidate.name, candidate.size);
    if (!entry) continue;
    if (wanted && !wanted(*entry)) {
      // Not this caller's: back under its name, as it was.
      if (Result<void> back = fs::Rename(**taken, PathOf(candidate.name)); !back) {
        return back.error();
      }
      continue;
    }
    return std::optional<Claimed>(Claimed{candidate.name, std::move(**taken), std::move(*entry)});
  }
  return std::optional<Claimed>();
}

Result<void> Outbox::Done(const Claimed& claimed) const { return fs::Remove(claimed.path); }

Result<void> Outbox::PutBack(const Claimed& claimed) const {
  Entry entry = claimed.entry;
  ++entry.tries;
  Result<std::string> temporary = WriteTemporary(EncodeEntry(entry));
  if (!temporary) return temporary.error();
  // First the new count, still claimed; then the entry's own name again.
  if (Result<void> replaced = fs::RenameReplacing(*temporary, claimed.path); !replaced) {
    fs::Remove(*temporary);
    return replaced;
  }
  return fs::Rename(claimed.path, PathOf(claimed.name));
}

Result<std::vector<Dropped>> Outbox::Prune(Clock::time_point now) const {
  Result<std::vector<fs::DirEntry>> listing = fs::ReadDir(dir_);
  if (!listing) return listing.error();

  for (const fs::DirEntry& e : *listing) {
    if (e.info.type == fs::FileType::regular && EndsWith(e.name, kTemporarySuffix) &&
        Distance(now, e.info.modified) >= kAbandonedAfter) {
      if (fs::Remove(PathOf(e.name))) {
        Say("outbox: removed " + e.name + ", left half written by a run that stopped");
      }
    }
  }

  std::vector<Dropped> dropped;
  // Takes the entry and removes it; nothing happens when another run holds it meanwhile.
  const auto drop = [&](const Candidate& candidate, const Entry& entry,
                        Dropped::Reason reason) -> Result<void> {
    Result<std::optional<std::string>> taken = Take(candidate.current, candidate.name, now);
    if (!taken) return taken.error();
    if (!*taken) return {};
    if (Result<void> removed = fs::Remove(**taken); !removed) return removed;
    dropped.push_back(
        Dropped{reason, candidate.name, entry.kind, entry.crash_name, entry.tries, entry.made});
    return {};
  };

  std::vector<std::pair<Candidate, Entry>> waiting;
  for (const Candidate& candidate : Candidates(*listing, now)) {
    const std::string path = PathOf(candidate.current);
    std::optional<Entry> entry;
    if (candidate.size <= kMaxEntryBytes) {
      Result<std::string> text = fs::ReadFile(path);
      if (!text && text.error().kind == ErrorKind::not_exist) continue;  // taken meanwhile
      if (text) {
        Result<Entry> decoded = DecodeEntry(*text);
        if (decoded) entry = std::move(*decoded);
      }
    }
    if (!entry) {
      // Read again once held, so that the reason given is the one found then.
      Result<std::optional<std::string>> taken = Take(candidate.current, candidate.name, now);
      if (!taken) return taken.error();
      if (*taken) {
        if (std::optional<Entry> held = Read(**taken, candidate.name, candidate.size)) {
          // Whole after all (it was replaced meanwhile): back where it was.
          if (Result<void> back = fs::Rename(**taken, PathOf(candidate.name)); !back) {
            return back.error();
          }
        }
      }
      continue;
    }
    if (entry->tries >= kMaxTries) {
      if (Result<void> done = drop(candidate, *entry, Dropped::Reason::tried_too_often); !done) {
        return done.error();
      }
    } else if (now - entry->made > kMaxAge) {
      if (Result<void> done = drop(candidate, *entry, Dropped::Reason::too_old); !done) {
        return done.error();
      }
    } else {
      waiting.emplace_back(candidate, std::move(*entry));
    }
  }

  // Oldest first, so the excess is at the front.
  const std::size_t excess = waiting.size() > kMaxEntries ? waiting.size() - kMaxEntries : 0;
  for (std::size_t i = 0; i < excess; ++i) {
    if (Result<void> done = drop(waiting[i].first, waiting[i].second, Dropped::Reason::too_many);
        !done) {
      return done.error();
    }
  }
  return dropped;
}

}  // namespace outbox
