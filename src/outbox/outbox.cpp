// The outbox folder: entries written whole, held by a lock and a claim name, bounded, and bad
// ones set aside.
#include "outbox/outbox.h"

#include <algorithm>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/path.h"
#include "platform/system/system.h"

namespace outbox {

namespace fs = platform::fs;
using platform::Error;
using platform::ErrorKind;
using platform::Result;

struct Claimed::Lock {
  fs::FileLock file;  // not held where the file system cannot lock
};

Claimed::Claimed() = default;
Claimed::Claimed(Claimed&& other) noexcept = default;
Claimed& Claimed::operator=(Claimed&& other) noexcept = default;
Claimed::~Claimed() = default;
bool Claimed::held() const { return lock_ != nullptr; }

// A file being written, and its lock once it is whole.
struct Outbox::Temporary {
  std::string path;
  fs::FileLock lock;
};

namespace {

constexpr std::string_view kEntrySuffix = ".entry";
constexpr std::string_view kClaimMark = ".claimed-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr char kBadFolder[] = "bad";
// A temporary file or a claim whose name another run removed or took meanwhile is written again
// under a new name, this many times in all.
constexpr int kWriteAttempts = 3;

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

// An entry that may be claimed: waiting under its own name, or claimed by a run that may have
// ended.
struct Candidate {
  std::string name;     // as an entry
  std::string current;  // its file's name now
  std::optional<ClaimName> claim;
};

std::vector<Candidate> Candidates(const std::vector<fs::DirEntry>& listing) {
  std::vector<Candidate> candidates;
  for (const fs::DirEntry& e : listing) {
    if (e.info.type != fs::FileType::regular) continue;
    if (EndsWith(e.name, kEntrySuffix)) {
      candidates.push_back({e.name, e.name, std::nullopt});
    } else if (std::optional<ClaimName> claim = ParseClaimName(e.name)) {
      candidates.push_back({claim->entry, e.name, claim});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  return candidates;
}

std::string KindText(EntryKind kind) {
  return kind == EntryKind::message ? "the message for " : "the filing of ";
}

// Reads the file at `path` into `text`, which keeps its memory from one call to the next, so
// that one buffer serves a whole pass. A file larger than `limit` is an error, and is read no
// further than that.
Result<void> ReadBounded(const std::string& path, std::uint64_t limit, std::string& text) {
  text.clear();
  Result<fs::File> file = fs::File::Open(path, fs::File::Mode::read);
  if (!file) return file.error();
  const Error too_large{"larger than " + std::to_string(limit) + " bytes"};
  if (Result<fs::FileInfo> info = file->Stat(); info) {
    if (info->size > limit) return too_large;
    const std::size_t room = static_cast<std::size_t>(info->size) + 1;
    // A larger buffer is made only once the smaller one is let go, and no larger than needed.
    if (text.capacity() < room) std::string().swap(text);
    text.reserve(room);
  }
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::size_t used = 0;
  for (;;) {
    // Into the room reserved, up to one byte past the file's size, which finds its end; one
    // byte past the bound tells a file that grew since it was looked at.
    const std::size_t room = text.capacity() > used ? text.capacity() - used : kBlock;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::min(kBlock, room), limit + 1 - used));
    text.resize(used + want);
    Result<std::size_t> n = file->Read(text.data() + used, want);
    if (!n) {
      text.clear();
      return n.error();
    }
    used += *n;
    if (*n == 0) break;
    if (used > limit) {
      text.clear();
      return too_large;
    }
  }
  text.resize(used);
  return {};
}

}  // namespace

std::string Dropped::Describe() const {
  std::string text = "outbox: dropped " + KindText(kind) + crash_name + " (" + name + "): ";
  switch (reason) {
    case Reason::too_old:
      text += "seen waiting for more than " +
              std::to_string(std::chrono::duration_cast<std::chrono::days>(kMaxAge).count()) +
              " days (made " + FormatStamp(made) + ", tried " + std::to_string(tries) +
              (tries == 1 ? " time)" : " times)");
      break;
    case Reason::too_many:
      text += "more than " + std::to_string(kMaxEntries) + " entries waiting";
      break;
  }
  return text;
}

Outbox::Outbox(std::string dir, std::string run_id, Log log)
    : dir_(std::move(dir)),
      run_id_(std::move(run_id)),
      log_(std::move(log)),
      told_no_locks_(std::make_shared<std::atomic<bool>>(false)) {}

namespace {

// Whether `path` is a folder itself, not a link to one.
bool IsOwnFolder(const std::string& path) {
  Result<fs::FileInfo> info = fs::Lstat(path);
  return info && info->type == fs::FileType::directory;
}

}  // namespace

Result<Outbox> Outbox::Open(std::string dir, std::string run_id, Log log) {
  if (dir.empty()) return Error{"no outbox folder given"};
  if (Result<void> made = fs::MkdirAll(dir, 0700); !made) return made.error();
  // Anyone who may write here could make this run copy their files or post to its webhook.
  if (Result<void> own = fs::CheckPrivateFolder(dir); !own) return own.error();
  Outbox outbox(std::move(dir), std::move(run_id), std::move(log));
  // A folder that exists may still refuse new files: find out now, not when an entry is lost.
  // The probe is not flushed: nothing in it needs keeping, and a run must start at once.
  Result<std::string> random = platform::RandomHex(8);
  if (!random) return random.error();
  const std::string probe = outbox.PathOf(*random + std::string(kTemporarySuffix));
  Result<fs::File> file = fs::File::Open(probe, fs::File::Mode::create_read_write, 0600);
  if (!file) return file.error();
  Result<void> closed = file->Close();
  // Another run clearing leftovers may have removed the probe already: the folder took it.
  if (Result<void> removed = fs::Remove(probe);
      closed && !removed && removed.error().kind != ErrorKind::not_exist) {
    closed = removed;
  }
  if (!closed) return closed.error();
  return outbox;
}

std::string Outbox::PathOf(const std::string& name) const {
  return platform::path::Join({dir_, name});
}

void Outbox::Say(const std::string& line) const {
  if (log_) log_(line);
}

void Outbox::Flush() const {
  // Best effort: a folder that cannot be flushed keeps its entries as well as it can.
  (void)fs::SyncDir(dir_);
}

void Outbox::NoLocks() const {
  if (told_no_locks_->exchange(true)) return;
  Say("outbox: the file system of " + dir_ +
      " cannot lock files; a claim is taken for left by a run that ended once it is " +
      std::to_string(kAbandonedWithoutLocks.count()) + " h old");
}

Result<Outbox::Temporary> Outbox::WriteTemporary(const std::string& text) const {
  for (int attempt = 1;; ++attempt) {
    Result<std::string> random = platform::RandomHex(8);
    if (!random) return random.error();
    Temporary temporary{PathOf(*random + std::string(kTemporarySuffix)), {}};
    Result<fs::File> file = fs::File::Open(temporary.path, fs::File::Mode::create_read_write, 0600);
    if (!file) return file.error();
    Result<void> written = file->Write(text);
    if (written) written = file->Sync();
    Result<void> closed = file->Close();
    if (written && !closed) written = closed;
    if (!written) {
      fs::Remove(temporary.path);
      return written.error();
    }
    // Locked only once whole: a run that clears leftovers removes a temporary file only while
    // it holds its lock, so a file locked here is this one, and stays until renamed.
    Result<fs::FileLock> lock = fs::FileLock::TryLock(temporary.path, fs::FileLock::Create::no);
    if (lock) {
      temporary.lock = std::move(*lock);
      return temporary;
    }
    if (lock.error().kind == ErrorKind::unsupported) {
      NoLocks();
      return temporary;
    }
    // Removed, or being removed, by a run clearing leftovers: write it again.
    const bool cleared =
        lock.error().kind == ErrorKind::not_exist || lock.error().kind == ErrorKind::busy;
    if (!cleared || attempt == kWriteAttempts) {
      fs::Remove(temporary.path);
      return lock.error();
    }
  }
}

Result<std::string> Outbox::Keep(const Entry& entry) const {
  const std::string text = EncodeEntry(entry);
  for (int attempt = 1;; ++attempt) {
    Result<std::string> random = platform::RandomHex(8);
    if (!random) return random.error();
    const std::string name = FormatStamp(entry.made) + "-" + *random + std::string(kEntrySuffix);
    Result<Temporary> temporary = WriteTemporary(text);
    if (!temporary) return temporary.error();
    Result<void> renamed = fs::Rename(temporary->path, PathOf(name));
    if (renamed) {
      Flush();
      return name;
    }
    fs::Remove(temporary->path);
    if (renamed.error().kind != ErrorKind::not_exist || attempt == kWriteAttempts) {
      return renamed.error();
    }
  }
}

Result<Claimed> Outbox::KeepClaimed(const Entry& entry) const {
  const std::string text = EncodeEntry(entry);
  for (int attempt = 1;; ++attempt) {
    Result<std::string> random = platform::RandomHex(8);
    if (!random) return random.error();
    Claimed claimed;
    claimed.name = FormatStamp(entry.made) + "-" + *random + std::string(kEntrySuffix);
    claimed.path =
        PathOf(claimed.name + std::string(kClaimMark) + FormatStamp(Clock::now()) + "-" + run_id_);
    claimed.entry = entry;
    Result<Temporary> temporary = WriteTemporary(text);
    if (!temporary) return temporary.error();
    Result<void> renamed = fs::Rename(temporary->path, claimed.path);
    if (renamed) {
      Flush();
      claimed.lock_ = std::make_unique<Claimed::Lock>();
      claimed.lock_->file = std::move(temporary->lock);
      return claimed;
    }
    fs::Remove(temporary->path);
    if (renamed.error().kind != ErrorKind::not_exist || attempt == kWriteAttempts) {
      return renamed.error();
    }
  }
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

Result<std::vector<Listed>> Outbox::Survey(Clock::time_point now) const {
  Result<std::vector<fs::DirEntry>> listing = fs::ReadDir(dir_);
  if (!listing) return listing.error();
  std::vector<Listed> listed;
  std::string text;  // every entry's text in turn
  for (const Candidate& candidate : Candidates(*listing)) {
    Listed item;
    item.name = candidate.name;
    const std::string path = PathOf(candidate.current);
    if (candidate.claim) {
      // Only tried: a lock taken here goes at once, at the end of this block.
      Result<fs::FileLock> lock = fs::FileLock::TryLock(path, fs::FileLock::Create::no);
      if (!lock && lock.error().kind == ErrorKind::not_exist) continue;  // done meanwhile
      if (!lock && lock.error().kind == ErrorKind::busy) item.state = Listed::State::being_sent;
      if (!lock && lock.error().kind == ErrorKind::unsupported) {
        NoLocks();
        const std::optional<Clock::time_point>& since = candidate.claim->since;
        if (since && Distance(now, *since) < kAbandonedWithoutLocks) {
          item.state = Listed::State::being_sent;
        }
      }
    }
    if (Result<void> read = ReadBounded(path, kMaxEntryBytes, text); !read) {
      // Renamed meanwhile: claimed, put back or done, by a run that is at work now.
      if (read.error().kind == ErrorKind::not_exist) continue;
      item.problem = read.error().text;
    } else if (Result<Entry> entry = DecodeEntry(text, Body::leave_out); !entry) {
      item.problem = entry.error().text;
      item.newer = entry.error().kind == ErrorKind::unsupported;
    } else {
      item.entry = std::move(*entry);
    }
    listed.push_back(std::move(item));
  }
  return listed;
}

Result<std::optional<Claimed>> Outbox::Take(const std::string& current, const std::string& name,
                                            bool is_claim, Clock::time_point now) const {
  Claimed claimed;
  claimed.name = name;
  claimed.path = PathOf(current);
  claimed.lock_ = std::make_unique<Claimed::Lock>();
  Result<fs::FileLock> lock = fs::FileLock::TryLock(claimed.path, fs::FileLock::Create::no);
  if (lock) {
    // Opened, then finished and replaced by another run before it was locked: not this one.
    if (!lock->Holds(claimed.path)) return std::optional<Claimed>();
    claimed.lock_->file = std::move(*lock);
  } else if (lock.error().kind == ErrorKind::unsupported) {
    NoLocks();
    if (is_claim) {
      const std::optional<ClaimName> claim = ParseClaimName(current);
      // A claim from a clock far ahead is as old as one far behind.
      if (claim && claim->since && Distance(now, *claim->since) < kAbandonedWithoutLocks) {
        return std::optional<Claimed>();
      }
    }
  } else {
    // Held by a live run (busy), gone meanwhile (not_exist), or being removed.
    return std::optional<Claimed>();
  }
  return std::optional<Claimed>(std::move(claimed));
}

Result<void> Outbox::MoveAside(const std::string& path, const std::string& name,
                               const std::string& fault, const std::string& why,
                               Clock::time_point now) const {
  const std::string bad = PathOf(kBadFolder);
  Result<void> moved = fs::MkdirAll(bad, 0700);
  if (moved && !IsOwnFolder(bad)) {
    moved = Error{bad + " is not a folder of the outbox's own (a link?)"};
  }
  std::string target = platform::path::Join({bad, name});
  if (moved) moved = fs::Rename(path, target);
  if (!moved && moved.error().kind == ErrorKind::exists) {
    if (Result<std::string> random = platform::RandomHex(4)) {
      target += "-" + *random;
      moved = fs::Rename(path, target);
    }
  }
  if (moved) {
    Flush();
    // bad/ is pruned by age counted from now, not from when the entry was made.
    (void)fs::SetModified(target, now);
    Say("outbox: " + name + " " + fault + " (" + why + "); set aside as " + target);
  } else {
    // Left where it was: a later run finds it again.
    Say("outbox: " + name + " " + fault + " (" + why + ") nor set aside: " + moved.error().text);
  }
  return moved;
}

std::optional<Entry> Outbox::Read(Claimed& held, Clock::time_point now, Newer newer) const {
  std::string why;
  {
    std::string text;
    if (Result<void> read = ReadBounded(held.path, kMaxEntryBytes, text); !read) {
      if (read.error().kind == ErrorKind::not_exist) return std::nullopt;  // gone meanwhile
      why = read.error().text;
    } else if (Result<Entry> entry = DecodeEntry(text); !entry) {
      if (entry.error().kind == ErrorKind::unsupported) {
        // Written by a newer version, which reads it: left as it is, for that version.
        if (newer == Newer::say) {
          Say("outbox: " + held.name +
              " is left for a newer version of crashreport: " + entry.error().text);
        }
        held.lock_.reset();
        return std::nullopt;
      }
      why = entry.error().text;
    } else {
      return std::move(*entry);
    }
  }
  (void)MoveAside(held.path, held.name, "cannot be read", why, now);
  held.lock_.reset();
  return std::nullopt;
}

Result<bool> Outbox::ClaimHeld(Claimed& held, Clock::time_point now, FolderFlush flush) const {
  const std::string claim =
      PathOf(held.name + std::string(kClaimMark) + FormatStamp(now) + "-" + run_id_);
  Result<void> renamed = fs::Rename(held.path, claim);
  if (!renamed) {
    // Taken meanwhile by a run that could not lock, or removed: not ours. A claim of this run
    // under the same name (two files for one entry, made by hand): left for later.
    if (renamed.error().kind == ErrorKind::not_exist || renamed.error().kind == ErrorKind::exists) {
      return false;
    }
    return renamed.error();
  }
  if (flush == FolderFlush::each_change) Flush();
  held.path = claim;
  return true;
}

// Claimed first, as ClaimNext claims, so that the new content goes back under the entry's name
// as Replace puts it back, on every system: a run killed at any point leaves the entry, old or
// new, waiting or claimed by a run that has ended. The new content is flushed before it replaces
// the old; the folder is left to the caller, since a power cut that undid a rename here would
// leave the entry as it was, or claimed for a later run to take over.
Result<void> Outbox::Record(Claimed& held, Entry entry, Clock::time_point now) const {
  if (held.path == PathOf(held.name)) {
    Result<bool> claimed = ClaimHeld(held, now, FolderFlush::by_caller);
    if (!claimed) return claimed.error();
    if (!*claimed) {
      held.lock_.reset();
      return {};
    }
  }
  return ReplaceHeld(held, std::move(entry), FolderFlush::by_caller);
}

Result<std::optional<Claimed>> Outbox::ClaimNext(Clock::time_point now,
                                                 const std::function<bool(const Entry&)>& wanted,
                                                 Urgency urgency) const {
  Result<std::vector<fs::DirEntry>> listing = fs::ReadDir(dir_);
  if (!listing) return listing.error();
  for (const Candidate& candidate : Candidates(*listing)) {
    Result<std::optional<Claimed>> taken =
        Take(candidate.current, candidate.name, candidate.claim.has_value(), now);
    if (!taken) return taken.error();
    if (!*taken) continue;
    Claimed& held = **taken;
    // Read while locked, where it lies: an entry that is not due or not wanted stays as it was.
    std::optional<Entry> entry = Read(held, now, Newer::quiet);
    if (!entry) continue;
    if ((urgency == Urgency::by_backoff && !Due(*entry, now)) || (wanted && !wanted(*entry)))
      continue;
    Result<bool> claimed = ClaimHeld(held, now, FolderFlush::each_change);
    if (!claimed) return claimed.error();
    if (!*claimed) continue;
    held.entry = std::move(*entry);
    return taken;
  }
  return std::optional<Claimed>();
}

// Removes a file this run holds locked. Its name goes first, by a rename to a temporary's form:
// where a removed file keeps its name while another handle has it open (Windows), a run that
// opened it before could otherwise lock it once this run lets go, and take it again. A temporary
// left by a run that stops here is removed by a later run's prune.
Result<void> Outbox::RemoveHeld(const std::string& path) const {
  Result<std::string> random = platform::RandomHex(8);
  if (!random) return random.error();
  const std::string gone = PathOf(*random + std::string(kTemporarySuffix));
  if (Result<void> renamed = fs::Rename(path, gone); !renamed) return renamed;
  (void)fs::Remove(gone);
  return {};
}

Result<void> Outbox::Done(Claimed& claimed) const {
  if (!claimed.held()) return Error{"outbox: " + claimed.name + " is not held"};
  if (Result<void> removed = RemoveHeld(claimed.path); !removed) return removed;
  Flush();
  claimed.lock_.reset();
  return {};
}

Result<void> Outbox::Release(Claimed& claimed, std::string last_error,
                             Clock::time_point now) const {
  if (!claimed.held()) return Error{"outbox: " + claimed.name + " is not held"};
  Entry entry = claimed.entry;
  NoteFailedTry(entry, now, std::move(last_error));
  return Replace(claimed, std::move(entry));
}

Result<void> Outbox::Replace(Claimed& claimed, Entry entry) const {
  return ReplaceHeld(claimed, std::move(entry), FolderFlush::each_change);
}

Result<void> Outbox::ReplaceHeld(Claimed& claimed, Entry entry, FolderFlush flush) const {
  if (!claimed.held()) return Error{"outbox: " + claimed.name + " is not held"};
  const auto flushed = [&] {
    if (flush == FolderFlush::each_change) Flush();
  };
  Result<Temporary> temporary = WriteTemporary(EncodeEntry(entry));
  if (!temporary) return temporary.error();
  // First the new content, locked, under the claim; then the entry's own name. The old file's
  // lock is held until the end, so no run takes the old claim over meanwhile.
  if (Result<void> replaced = fs::RenameReplacing(temporary->path, claimed.path); !replaced) {
    // A system that cannot replace a file another handle holds open (Windows, whose claimed file
    // is open for its lock): the new content goes straight under the entry's name, then the old
    // claim goes. A run killed in between leaves the entry twice, never lost.
    Result<void> back = fs::Rename(temporary->path, PathOf(claimed.name));
    if (!back) {
      fs::Remove(temporary->path);
      return replaced;
    }
    flushed();
    claimed.entry = std::move(entry);
    Result<void> removed = RemoveHeld(claimed.path);
    flushed();
    claimed.path = PathOf(claimed.name);
    temporary->lock.Release();
    claimed.lock_.reset();
    return removed;
  }
  claimed.entry = std::move(entry);
  flushed();
  Result<void> back = fs::Rename(claimed.path, PathOf(claimed.name));
  if (back) {
    flushed();
    claimed.path = PathOf(claimed.name);
  }
  // Either way it is no longer this run's: left claimed, a later run takes it over.
  temporary->lock.Release();
  claimed.lock_.reset();
  return back;
}

Result<void> Outbox::SetAside(Claimed& claimed, const std::string& why,
                              Clock::time_point now) const {
  if (!claimed.held()) return Error{"outbox: " + claimed.name + " is not held"};
  Result<void> moved = MoveAside(claimed.path, claimed.name, "cannot be used", why, now);
  claimed.lock_.reset();
  return moved;
}

Result<std::vector<Dropped>> Outbox::Prune(Clock::time_point now) const {
  Result<std::vector<fs::DirEntry>> listing = fs::ReadDir(dir_);
  if (!listing) return listing.error();

  for (const fs::DirEntry& e : *listing) {
    if (e.info.type != fs::FileType::regular || !EndsWith(e.name, kTemporarySuffix)) continue;
    const std::string path = PathOf(e.name);
    // Removed only while locked here: its writer has ended, or locks it too late and writes
    // again under a new name.
    Result<fs::FileLock> lock = fs::FileLock::TryLock(path, fs::FileLock::Create::no);
    if (!lock) {
      if (lock.error().kind != ErrorKind::unsupported) continue;
      NoLocks();
      if (Distance(now, e.info.modified) < kAbandonedWithoutLocks) continue;
    }
    if (fs::Remove(path)) {
      Say("outbox: removed " + e.name + ", left half written by a run that stopped");
    }
  }

  const std::string bad = PathOf(kBadFolder);
  // Never through a link: what it leads to is not the outbox's to remove.
  if (Result<std::vector<fs::DirEntry>> aside =
          IsOwnFolder(bad) ? fs::ReadDir(bad) : Result<std::vector<fs::DirEntry>>(Error{""})) {
    for (const fs::DirEntry& e : *aside) {
      if (e.info.type == fs::FileType::regular && now - e.info.modified > kMaxAge &&
          fs::Remove(platform::path::Join({bad, e.name}))) {
        Say("outbox: removed bad/" + e.name + ", set aside more than " +
            std::to_string(std::chrono::duration_cast<std::chrono::days>(kMaxAge).count()) +
            " days ago");
      }
    }
  }

  std::vector<Dropped> dropped;
  // Removes a held entry; the lock goes with the Claimed.
  const auto drop = [&](Claimed held, const Entry& entry, Dropped::Reason reason) -> Result<void> {
    if (Result<void> removed = RemoveHeld(held.path); !removed) {
      if (removed.error().kind == ErrorKind::not_exist) return {};
      return removed;
    }
    // The folder is flushed once, at the end.
    dropped.push_back(Dropped{reason, held.name, entry.kind, entry.crash_name, entry.tries,
                              entry.made, Waited(entry, now)});
    return {};
  };

  std::vector<std::pair<Candidate, Entry>> waiting;
  bool changed = false;  // an entry was written down: the folder is flushed at the end
  for (const Candidate& candidate : Candidates(*listing)) {
    Result<std::optional<Claimed>> taken =
        Take(candidate.current, candidate.name, candidate.claim.has_value(), now);
    if (!taken) return taken.error();
    if (!*taken) continue;
    Claimed& held = **taken;
    std::optional<Entry> entry = Read(held, now, Newer::say);
    if (!entry) continue;
    if (Waited(*entry, now) > kMaxAge) {
      if (Result<void> done = drop(std::move(held), *entry, Dropped::Reason::too_old); !done) {
        return done.error();
      }
      continue;
    }
    Candidate where = candidate;
    // This pass has seen it wait: written down once the step is worth a write, so that the next
    // pass counts from here.
    if (WorthRecording(*entry, now)) {
      See(*entry, now);
      if (Result<void> recorded = Record(held, *entry, now); !recorded) {
        Say("outbox: " + recorded.error().text);
      }
      where.current = platform::path::Base(held.path);
      where.claim = ParseClaimName(where.current);
      changed = true;
    }
    // Only what a drop says is kept: never a whole body for every entry at once.
    std::string().swap(entry->body);  // its memory goes too
    std::string().swap(entry->last_error);
    waiting.emplace_back(std::move(where), std::move(*entry));
  }

  // Oldest first, so the excess is at the front.
  const std::size_t excess = waiting.size() > kMaxEntries ? waiting.size() - kMaxEntries : 0;
  for (std::size_t i = 0; i < excess; ++i) {
    const Candidate& candidate = waiting[i].first;
    Result<std::optional<Claimed>> taken =
        Take(candidate.current, candidate.name, candidate.claim.has_value(), now);
    if (!taken) return taken.error();
    if (!*taken) continue;
    if (Result<void> done = drop(std::move(**taken), waiting[i].second, Dropped::Reason::too_many);
        !done) {
      return done.error();
    }
  }
  if (changed || !dropped.empty()) Flush();
  return dropped;
}

}  // namespace outbox
