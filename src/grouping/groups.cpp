// A signature's folder on the share: windows, records, claims, all by the share's own atomic
// operations and the share's own clock.
#include "grouping/groups.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "grouping/signature.h"
#include "platform/fs/fs.h"
#include "platform/path.h"
#include "platform/system/system.h"
#include "platform/text.h"

namespace crashreport::grouping {
namespace {

namespace fs = platform::fs;
using platform::Error;
using platform::ErrorKind;
using platform::Result;

constexpr std::string_view kRecordMagic = "crashreport-group-record 1";
constexpr std::string_view kLeadMagic = "crashreport-group-lead 1";
constexpr std::string_view kLeadSuffix = ".lead";
constexpr std::string_view kStartSuffix = ".start";
constexpr std::string_view kFullSuffix = ".full";
constexpr std::string_view kRecordMark = ".r-";
constexpr std::string_view kClaimMark = ".c-";
constexpr std::string_view kLeasePrefix = "lease-";
constexpr std::string_view kLockMark = ".lock-";
constexpr std::string_view kTemporarySuffix = ".tmp";
// A lead holds a whole message, which the message's own limits keep far below this.
constexpr std::uint64_t kMaxLeadBytes = 1024 * 1024;
// Each of a record's five fields is cut to this, so that the whole fits in kMaxRecordBytes.
constexpr std::size_t kMaxFieldBytes = 700;
// Runs that meet at a new window's lead try again, this many times in all.
constexpr int kJoinAttempts = 5;
// A temporary, a probe or a lease with no claim this much older than the share's time was left by
// a run that stopped: more than the longest window, which bounds the clock error tolerated.
constexpr std::chrono::hours kAbandonedAfter = kLongestWindow + std::chrono::hours(1);

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(" ").append(std::to_string(value.size())).append("\n");
  out.append(value).append("\n");
}

// The fields of a text of `magic`'s kind: "name length\n" + that many bytes + "\n", then "end".
Result<std::map<std::string, std::string, std::less<>>> ParseFields(std::string_view text,
                                                                    std::string_view magic) {
  if (!text.starts_with(magic) || text.size() <= magic.size() || text[magic.size()] != '\n') {
    return Error{"not a " + std::string(magic.substr(0, magic.rfind(' ')))};
  }
  text.remove_prefix(magic.size() + 1);
  std::map<std::string, std::string, std::less<>> fields;
  for (;;) {
    const std::size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos) return Error{"cut short: no end"};
    const std::string_view line = text.substr(0, line_end);
    text.remove_prefix(line_end + 1);
    if (line == "end") {
      if (!text.empty()) return Error{"text after the end"};
      return fields;
    }
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return Error{"a field without a length"};
    const std::string_view digits = line.substr(space + 1);
    if (digits.empty() || digits.size() > 7 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Error{"a field without a length"};
    }
    const std::size_t length = std::stoul(std::string(digits));
    if (length >= text.size() || text[length] != '\n') return Error{"cut short in a field"};
    if (!fields.emplace(std::string(line.substr(0, space)), std::string(text.substr(0, length)))
             .second) {
      return Error{"a field given twice"};
    }
    text.remove_prefix(length + 1);
  }
}

std::string Cut(std::string_view value) {
  return std::string(value.substr(0, platform::Utf8CutPoint(value, kMaxFieldBytes)));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The number written in `digits`: 1 to 9 decimal digits, nothing else (so that it fits a long
// on every system).
std::optional<long> Number(std::string_view digits) {
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stol(std::string(digits));
}

// "w00000003.lead" => 3; nothing for any other name.
std::optional<long> LeadNumber(std::string_view name) {
  if (name.size() != 9 + kLeadSuffix.size() || name[0] != 'w' || !EndsWith(name, kLeadSuffix)) {
    return std::nullopt;
  }
  return Number(name.substr(1, 8));
}

// "w00000003.lock-2" => {3, 2}; nothing for any other name.
std::optional<std::pair<long, long>> LockNumber(std::string_view name) {
  if (name.size() <= 9 + kLockMark.size() || name[0] != 'w' ||
      name.substr(9, kLockMark.size()) != kLockMark) {
    return std::nullopt;
  }
  const std::optional<long> window = Number(name.substr(1, 8));
  const std::optional<long> k = Number(name.substr(9 + kLockMark.size()));
  if (!window || !k) return std::nullopt;
  return std::pair{*window, *k};
}

// The record a file stands for: "w00000003.r-ab.c-cd" => "w00000003.r-ab"; and the run that
// claims it ("cd"), if any.
struct FileOf {
  std::string record;
  std::optional<std::string> claimer;
};
FileOf Parse(std::string_view name) {
  const std::size_t claim = name.find(kClaimMark);
  if (claim == std::string_view::npos) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, claim)), std::string(name.substr(claim + kClaimMark.size()))};
}

// Whether `name` is a record (waiting or claimed) of window `prefix` ("w00000003.").
bool IsRecordOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view rest = name.substr(prefix.size());
  return rest.starts_with(kRecordMark.substr(1)) || rest.starts_with(kFullSuffix.substr(1));
}

bool IsAnyRecord(std::string_view name) {
  return name.size() > 9 && name[0] == 'w' && IsRecordOf(name, name.substr(0, 10));
}

// A signature: 16 lowercase hex digits.
bool IsSignature(std::string_view name) {
  return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A file a group's folder holds: a lead, a start, a record or a claim, a lease, a temporary.
bool IsGroupFile(std::string_view name) {
  const bool window_file =
      name.size() > 10 && name[0] == 'w' && name[9] == '.' &&
      name.substr(1, 8).find_first_not_of("0123456789") == std::string_view::npos;
  return (window_file && (EndsWith(name, kLeadSuffix) || EndsWith(name, kStartSuffix) ||
                          IsAnyRecord(name) || LockNumber(name))) ||
         name.starts_with(kLeasePrefix) || EndsWith(name, kTemporarySuffix);
}

std::chrono::nanoseconds Distance(Clock::time_point a, Clock::time_point b) {
  return a > b ? a - b : b - a;
}

// Reads a file of at most `limit` bytes that must be a regular file, not a link.
Result<std::string> ReadSmall(const std::string& path, std::uint64_t limit) {
  Result<fs::FileInfo> info = fs::Lstat(path);
  if (!info) return info.error();
  if (info->type != fs::FileType::regular) return Error{path + " is not a regular file"};
  if (info->size > limit) {
    return Error{path + " is larger than " + std::to_string(limit) + " bytes"};
  }
  Result<std::string> text = fs::ReadFile(path);
  if (text && text->size() > limit) {
    return Error{path + " is larger than " + std::to_string(limit) + " bytes"};
  }
  return text;
}

// Makes the folder `path` if it is missing, with the permission bits `mode`; refuses anything
// there that is not a real folder.
Result<void> RealFolder(const std::string& path, std::uint32_t mode) {
  Result<fs::FileInfo> info = fs::Lstat(path);
  if (!info && info.error().kind == ErrorKind::not_exist) {
    Result<void> made = fs::Mkdir(path, mode);
    if (!made && made.error().kind != ErrorKind::exists) return made.error();
    // Every user's runs write here, as in the root: its bits, whatever this user's umask.
    if (made) (void)fs::Chmod(path, mode);
    info = fs::Lstat(path);
  }
  if (!info) return info.error();
  if (info->type == fs::FileType::symlink) return Error{path + " is a link", ErrorKind::unsafe};
  if (info->type != fs::FileType::directory) {
    return Error{path + " is not a folder", ErrorKind::unsafe};
  }
  return {};
}

}  // namespace

std::string EncodeRecord(const Record& record) {
  std::string out(kRecordMagic);
  out += "\n";
  AppendField(out, "user", Cut(record.user));
  AppendField(out, "host", Cut(record.host));
  AppendField(out, "build", Cut(record.build));
  AppendField(out, "link", Cut(record.link));
  AppendField(out, "crash", Cut(record.crash));
  out += "end\n";
  return out;
}

Result<Record> DecodeRecord(std::string_view text) {
  if (text.size() > kMaxRecordBytes) return Error{"larger than a record may be"};
  auto fields = ParseFields(text, kRecordMagic);
  if (!fields) return fields.error();
  Record record;
  const std::pair<const char*, std::string*> wanted[] = {{"user", &record.user},
                                                         {"host", &record.host},
                                                         {"build", &record.build},
                                                         {"link", &record.link},
                                                         {"crash", &record.crash}};
  for (const auto& [name, value] : wanted) {
    const auto found = fields->find(name);
    if (found == fields->end()) return Error{std::string("no field \"") + name + "\""};
    *value = found->second;
  }
  if (fields->size() != std::size(wanted)) return Error{"an unknown field"};
  return record;
}

std::string EncodeLead(const Lead& lead) {
  std::string out(kLeadMagic);
  out += "\n";
  AppendField(out, "window", std::to_string(lead.window));
  AppendField(out, "length", std::to_string(lead.length.count()));
  AppendField(out, "webhook", lead.webhook_hash);
  AppendField(out, "top", Cut(lead.top_frame));
  AppendField(out, "message", lead.message);
  out += "end\n";
  return out;
}

Result<Lead> DecodeLead(std::string_view text) {
  auto fields = ParseFields(text, kLeadMagic);
  if (!fields) return fields.error();
  for (const char* name : {"window", "length", "webhook", "top", "message"}) {
    if (fields->count(name) == 0) return Error{std::string("no field \"") + name + "\""};
  }
  Lead lead;
  const std::optional<long> window = Number(fields->at("window"));
  const std::optional<long> length = Number(fields->at("length"));
  if (!window || !length) return Error{"an unreadable number"};
  lead.window = *window;
  lead.length = std::chrono::seconds(*length);
  lead.webhook_hash = fields->at("webhook");
  lead.top_frame = fields->at("top");
  lead.message = fields->at("message");
  return lead;
}

std::string WindowName(long n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return "w" + digits;
}

Clock::time_point Window::End() const {
  return start + std::min<Clock::duration>(lead.length, kLongestWindow);
}

bool Window::StaleAt(Clock::time_point now) const { return start > now + kLongestWindow; }

bool Window::OpenAt(Clock::time_point now) const { return !StaleAt(now) && now < End(); }

std::string WebhookHash(std::string_view url) { return Hex16(Fnv1a64(url)); }

Group::Group(std::string dir, std::string signature, std::string run_id)
    : dir_(std::move(dir)), signature_(std::move(signature)), run_id_(std::move(run_id)) {}

Result<Group> Group::Open(const std::string& root, const std::string& signature,
                          std::string run_id) {
  // The group's folders are shared by every user who files crashes: they take the root's own
  // permission bits.
  Result<fs::FileInfo> root_info = fs::Stat(root);
  if (!root_info) return root_info.error();
  const std::uint32_t mode = root_info->mode & 0777;
  const std::string groups = platform::path::Join({root, kGroupsFolder});
  if (Result<void> made = RealFolder(groups, mode); !made) return made.error();
  const std::string dir = platform::path::Join({groups, signature});
  if (Result<void> made = RealFolder(dir, mode); !made) return made.error();
  return Group(dir, signature, std::move(run_id));
}

Result<Clock::time_point> Group::Now() const {
  Result<std::string> random = platform::RandomHex(8);
  if (!random) return random.error();
  const std::string probe = platform::path::Join({dir_, *random + std::string(kTemporarySuffix)});
  Result<fs::File> file = fs::File::Open(probe, fs::File::Mode::create_read_write, 0666);
  if (!file) return file.error();
  Result<void> written = file->Write("now\n");
  Result<void> closed = file->Close();
  if (written && !closed) written = closed;
  // Read after it is closed: a client that keeps its own time on an open file sets the share's
  // time when it closes it.
  Result<fs::FileInfo> info = written ? fs::Lstat(probe) : Result<fs::FileInfo>(written.error());
  (void)fs::Remove(probe);
  if (!info) return info.error();
  return info->modified;
}

Result<void> Group::WriteWhole(const std::string& name, const std::string& text,
                               Flush flush) const {
  Result<std::string> random = platform::RandomHex(8);
  if (!random) return random.error();
  const std::string temporary =
      platform::path::Join({dir_, *random + std::string(kTemporarySuffix)});
  Result<fs::File> file = fs::File::Open(temporary, fs::File::Mode::create_read_write, 0666);
  if (!file) return file.error();
  Result<void> written = file->Write(text);
  if (written && flush == Flush::yes) written = file->Sync();
  Result<void> closed = file->Close();
  if (written && !closed) written = closed;
  // Never replaces: a name that is there already is another run's, and stays.
  if (written) written = fs::Rename(temporary, platform::path::Join({dir_, name}));
  if (!written) {
    (void)fs::Remove(temporary);
    return written.error();
  }
  if (flush == Flush::yes) (void)fs::SyncDir(dir_);
  return {};
}

Result<std::optional<Window>> Group::Read(long n) const {
  const std::string lead_path =
      platform::path::Join({dir_, WindowName(n) + std::string(kLeadSuffix)});
  Result<std::string> text = ReadSmall(lead_path, kMaxLeadBytes);
  if (!text) {
    if (text.error().kind == ErrorKind::not_exist) return std::optional<Window>();
    return text.error();
  }
  Result<Lead> lead = DecodeLead(*text);
  if (!lead) return Error{lead_path + " cannot be read: " + lead.error().text};
  if (lead->window != n) return Error{lead_path + " names window " + std::to_string(lead->window)};
  Window window;
  window.lead = std::move(*lead);
  // The start is the stamp written after the lead; a run that stopped before it leaves the
  // lead's own time.
  Result<fs::FileInfo> start =
      fs::Lstat(platform::path::Join({dir_, WindowName(n) + std::string(kStartSuffix)}));
  if (!start) start = fs::Lstat(lead_path);
  if (!start) return start.error();
  window.start = start->modified;
  return std::optional<Window>(std::move(window));
}

Result<std::optional<Window>> Group::Newest() const {
  Result<std::vector<fs::DirEntry>> listing = fs::ReadDir(dir_);
  if (!listing) return listing.error();
  std::optional<long> newest;
  for (const fs::DirEntry& e : *listing) {
    if (std::optional<long> n = LeadNumber(e.name); n && (!newest || *n > *newest)) newest = n;
  }
  if (!newest) return std::optional<Window>();
  return Read(*newest);
}

Result<Joined> Group::Join(std::chrono::seconds base, Lead lead, const Record& own) const {
  for (int attempt = 1;; ++attempt) {
    Result<Clock::time_point> now = Now();
    if (!now) return now.error();
    Result<std::optional<Window>> newest = Newest();
    if (!newest) return newest.error();
    const auto until = [&](Clock::time_point end) {
      return std::chrono::ceil<std::chrono::seconds>(std::max<Clock::duration>(end - *now, {}));
    };
    if (*newest && (*newest)->OpenAt(*now)) {
      Joined joined{Joined::Role::counted, (*newest)->lead.window,
                    WindowName((*newest)->lead.window) + std::string(kRecordMark) + run_id_,
                    until((*newest)->End())};
      if (Result<void> written = WriteWhole(joined.record, EncodeRecord(own)); !written) {
        return written.error();
      }
      return joined;
    }
    // A new window. While crashes keep coming (this one within a base window of the last one's
    // end), each window is twice as long as the one before and opens without a full message.
    const long n = *newest ? (*newest)->lead.window + 1 : 1;
    bool full = true;
    lead.window = n;
    lead.length = base;
    if (*newest && !(*newest)->StaleAt(*now) && *now < (*newest)->End() + base) {
      full = false;
      lead.length = std::min<std::chrono::seconds>(2 * (*newest)->lead.length, kLongestWindow);
      lead.message.clear();
    }
    Result<void> led = WriteWhole(WindowName(n) + std::string(kLeadSuffix), EncodeLead(lead));
    if (!led) {
      // Another run leads it: join that window.
      if (led.error().kind == ErrorKind::exists && attempt < kJoinAttempts) continue;
      return led.error();
    }
    // The start, by a write of its own: some clients keep their own time on a fresh file.
    (void)WriteWhole(WindowName(n) + std::string(kStartSuffix), "", Flush::no);
    Joined joined{
        full ? Joined::Role::lead : Joined::Role::counted, n,
        WindowName(n) + std::string(full ? kFullSuffix : kRecordMark) + (full ? "" : run_id_),
        lead.length};
    if (Result<void> written = WriteWhole(joined.record, EncodeRecord(own)); !written) {
      return written.error();
    }
    if (Result<std::optional<Window>> opened = Read(n); opened && *opened) {
      joined.until_over = until((*opened)->End());
    }
    // The windows before the last are history no more: their lead and start go once their
    // records are all posted. Files left by runs that stopped go too: a temporary or a probe,
    // and a lease that holds no claim. Only those dated well before the share's time go: a
    // client may date a fresh file by its own clock, hours off, and a run still writing a file or
    // about to claim under its lease must find it there.
    if (Result<std::vector<fs::DirEntry>> listing = fs::ReadDir(dir_)) {
      std::set<std::string> busy;
      std::set<std::string> claimers;
      for (const fs::DirEntry& e : *listing) {
        if (IsAnyRecord(e.name)) busy.insert(e.name.substr(0, 9));
        if (std::optional<std::string> claimer = Parse(e.name).claimer) claimers.insert(*claimer);
      }
      for (const fs::DirEntry& e : *listing) {
        const bool abandoned = *now - e.info.modified > kAbandonedAfter;
        const bool old_temporary = EndsWith(e.name, kTemporarySuffix);
        const bool old_lease = e.name.starts_with(kLeasePrefix) &&
                               !claimers.contains(e.name.substr(kLeasePrefix.size()));
        if (e.info.type == fs::FileType::regular && abandoned && (old_temporary || old_lease)) {
          (void)fs::Remove(platform::path::Join({dir_, e.name}));
        }
      }
      const auto history = [&](long old) { return old < n - 1 && !busy.contains(WindowName(old)); };
      for (const fs::DirEntry& e : *listing) {
        if (const std::optional<std::pair<long, long>> lock = LockNumber(e.name);
            lock && history(lock->first)) {
          (void)fs::Remove(platform::path::Join({dir_, e.name}));
        }
      }
      for (const fs::DirEntry& e : *listing) {
        const std::optional<long> old = LeadNumber(e.name);
        if (!old || !history(*old)) continue;
        (void)fs::Remove(
            platform::path::Join({dir_, WindowName(*old) + std::string(kStartSuffix)}));
        (void)fs::Remove(platform::path::Join({dir_, e.name}));
      }
    }
    return joined;
  }
}

Result<bool> Group::Holds(const std::string& record) const {
  // Waiting, it is there by its own name. Claimed, it is there by a name that only a listing
  // finds; a listing taken while it is renamed may miss both its names, so it is looked for
  // twice, and by its own name after each, before it is taken for posted: one claim or let-go
  // falls within one look at most, as a post lies between the two.
  const std::string own = platform::path::Join({dir_, record});
  for (int look = 0;; ++look) {
    Result<fs::FileInfo> waiting = fs::Lstat(own);
    if (waiting) return true;
    if (waiting.error().kind != ErrorKind::not_exist) return waiting.error();
    if (look == 2) return false;
    Result<std::vector<fs::DirEntry>> listing = fs::ReadDir(dir_);
    if (!listing) return listing.error();
    for (const fs::DirEntry& e : *listing) {
      if (Parse(e.name).record == record) return true;
    }
  }
}

Result<RollUp> Group::Claim(long n, const std::optional<std::string>& only) const {
  RollUp rollup;
  Result<std::optional<Window>> window = Read(n);
  if (!window) return window.error();
  if (!*window) return Error{"window " + WindowName(n) + " of " + signature_ + " has no lead"};
  rollup.lead = (*window)->lead;

  Result<std::vector<fs::DirEntry>> listing = fs::ReadDir(dir_);
  if (!listing) return listing.error();
  const std::string prefix = WindowName(n) + ".";
  std::vector<std::string> wanted;
  std::vector<std::string> names;
  for (const fs::DirEntry& e : *listing) {
    names.push_back(e.name);
    if (e.info.type != fs::FileType::regular || !IsRecordOf(e.name, prefix)) continue;
    if (only && Parse(e.name).record != *only) continue;
    wanted.push_back(e.name);
  }
  if (wanted.empty()) return rollup;
  // Every run claims in the same order, so that a run that meets a record another one claims
  // stops there.
  std::sort(wanted.begin(), wanted.end());

  // The lease first: its time, the share's, is when this run's claims began.
  const std::string lease = std::string(kLeasePrefix) + run_id_;
  (void)fs::Remove(platform::path::Join({dir_, lease}));
  if (Result<void> leased = WriteWhole(lease, "lease\n", Flush::no); !leased) {
    return leased.error();
  }
  Result<fs::FileInfo> leased_at = fs::Lstat(platform::path::Join({dir_, lease}));
  if (!leased_at) {
    (void)fs::Remove(platform::path::Join({dir_, lease}));
    return leased_at.error();
  }
  const Clock::time_point now = leased_at->modified;

  // Then the window's lock. The claims alone do not keep two runs apart: a listing taken while
  // another run renames records may miss both names of some of them, so two runs could each
  // claim a part of the window and post a roll-up of it.
  if (!only) {
    Result<std::optional<std::string>> lock = TakeLock(n, names, now);
    if (!lock || !*lock) {
      (void)fs::Remove(platform::path::Join({dir_, lease}));
      if (!lock) return lock.error();
      return rollup;
    }
    rollup.lock = **lock;
  }

  // A window's records go in one roll-up: a run that meets a record that another live run
  // claims, or loses one to it, leaves them all to that run.
  bool lost = false;
  for (const std::string& name : wanted) {
    const FileOf file = Parse(name);
    if (file.claimer) {
      if (*file.claimer == run_id_) continue;
      // Another run's claim: taken over only once its lease is over. A lease from a share
      // clock far ahead counts as one far behind.
      Result<fs::FileInfo> theirs =
          fs::Lstat(platform::path::Join({dir_, std::string(kLeasePrefix) + *file.claimer}));
      if (theirs && Distance(now, theirs->modified) < kLease) {
        lost = true;
        break;
      }
    }
    const std::string target = file.record + std::string(kClaimMark) + run_id_;
    if (!fs::Rename(platform::path::Join({dir_, name}), platform::path::Join({dir_, target}))) {
      // Claimed, posted or taken meanwhile by another run.
      lost = true;
      break;
    }
    rollup.claims.push_back(target);
    Result<std::string> text = ReadSmall(platform::path::Join({dir_, target}), kMaxRecordBytes);
    Result<Record> record = text ? DecodeRecord(*text) : Result<Record>(text.error());
    // A record that cannot be read still stands for a crash: it is counted, unnamed.
    Record counted = record ? std::move(*record) : Record{};
    if (Result<fs::FileInfo> info = fs::Lstat(platform::path::Join({dir_, target}))) {
      counted.when = info->modified;
    }
    if (EndsWith(file.record, kFullSuffix)) {
      rollup.with_full = true;
      // The lead's own crash is the full message, not one of the count.
      continue;
    }
    rollup.records.push_back(std::move(counted));
  }
  if (lost || rollup.claims.empty()) {
    Result<void> back = Unclaim(rollup);
    if (!back) return back.error();
    return RollUp{rollup.lead, {}, false, {}, {}};
  }
  std::stable_sort(rollup.records.begin(), rollup.records.end(),
                   [](const Record& a, const Record& b) { return a.when < b.when; });
  return rollup;
}

Result<void> Group::Posted(const RollUp& rollup) const {
  Result<void> all;
  for (const std::string& claim : rollup.claims) {
    Result<void> removed = fs::Remove(platform::path::Join({dir_, claim}));
    if (!removed && all) all = removed;
  }
  (void)fs::SyncDir(dir_);
  Release(rollup);
  return all;
}

Result<void> Group::Unclaim(const RollUp& rollup) const {
  Result<void> all;
  for (const std::string& claim : rollup.claims) {
    Result<void> back = fs::Rename(platform::path::Join({dir_, claim}),
                                   platform::path::Join({dir_, Parse(claim).record}));
    if (!back && all) all = back;
  }
  Release(rollup);
  return all;
}

Result<std::optional<std::string>> Group::TakeLock(long n, const std::vector<std::string>& names,
                                                   Clock::time_point now) const {
  // The next name after the newest lock seen, once that one's holder is gone. A name is made
  // only by an exclusive rename, so of runs that find one lock over, one makes the next; and a
  // taker never removes the lock it takes over, so a lock let go and made anew is never taken
  // for the one over that it replaced. A lock missed by a listing only makes the rename fail.
  std::optional<long> newest;
  for (const std::string& name : names) {
    const std::optional<std::pair<long, long>> lock = LockNumber(name);
    if (lock && lock->first == n && (!newest || lock->second > *newest)) newest = lock->second;
  }
  const std::string prefix = WindowName(n) + std::string(kLockMark);
  if (newest && LockLive(prefix + std::to_string(*newest), now))
    return std::optional<std::string>();
  const std::string name = prefix + std::to_string(newest ? *newest + 1 : 1);
  if (Result<void> made = WriteWhole(name, run_id_ + "\n", Flush::no); !made) {
    if (made.error().kind == ErrorKind::exists) return std::optional<std::string>();
    return made.error();
  }
  return std::optional<std::string>(name);
}

bool Group::LockLive(const std::string& name, Clock::time_point now) const {
  Result<std::string> text = ReadSmall(platform::path::Join({dir_, name}), kMaxRecordBytes);
  // Let go meanwhile: the next name is free, unless another run takes it first.
  if (!text) return false;
  const std::string holder = text->substr(0, text->find('\n'));
  if (holder.empty() || holder.find_first_of("/\\") != std::string::npos) return false;
  // Its holder's lease, written before it: a lease from a share clock far ahead counts as one
  // far behind, as a claim's does.
  Result<fs::FileInfo> lease =
      fs::Lstat(platform::path::Join({dir_, std::string(kLeasePrefix) + holder}));
  return lease && Distance(now, lease->modified) < kLease;
}

void Group::Release(const RollUp& rollup) const {
  if (!rollup.lock.empty()) (void)fs::Remove(platform::path::Join({dir_, rollup.lock}));
  (void)fs::Remove(platform::path::Join({dir_, std::string(kLeasePrefix) + run_id_}));
}

Result<std::vector<GroupSummary>> Survey(const std::string& root,
                                         std::vector<std::string>& removed) {
  const std::string groups = platform::path::Join({root, kGroupsFolder});
  Result<fs::FileInfo> info = fs::Lstat(groups);
  if (!info) {
    if (info.error().kind == ErrorKind::not_exist) return std::vector<GroupSummary>();
    return info.error();
  }
  if (info->type != fs::FileType::directory) {
    return Error{groups + " is not a folder of its own", ErrorKind::unsafe};
  }
  Result<std::vector<fs::DirEntry>> listing = fs::ReadDir(groups);
  if (!listing) return listing.error();
  std::vector<GroupSummary> summaries;
  // The share's time, from a probe in .groups; on a share this user may not write, the clock
  // here, and then nothing is removed.
  Result<std::string> run_id = platform::RandomHex(8);
  if (!run_id) return run_id.error();
  const Group probe(groups, "", *run_id);
  Result<Clock::time_point> share_now = probe.Now();
  const bool may_remove = share_now.ok();
  const Clock::time_point now = share_now ? *share_now : Clock::now();
  for (const fs::DirEntry& folder : *listing) {
    // Only a signature's folder: anything else under .groups is not this program's.
    if (folder.info.type != fs::FileType::directory || !IsSignature(folder.name)) continue;
    GroupSummary summary;
    summary.signature = folder.name;
    const Group group(platform::path::Join({groups, folder.name}), folder.name, *run_id);
    Result<std::optional<Window>> newest = group.Newest();
    Result<std::vector<fs::DirEntry>> files = fs::ReadDir(group.dir());
    if (!newest || !files) {
      summary.problem = !newest ? newest.error().text : files.error().text;
      summaries.push_back(std::move(summary));
      continue;
    }
    summary.newest = *newest;
    if (*newest) {
      summary.top_frame = (*newest)->lead.top_frame;
      summary.open = (*newest)->OpenAt(now);
    }
    std::set<std::string> machines, builds;
    bool foreign = false;  // something that is not the group's own file
    for (const fs::DirEntry& e : *files) {
      if (e.info.type != fs::FileType::regular || !IsGroupFile(e.name)) foreign = true;
      if (e.info.type != fs::FileType::regular || !IsAnyRecord(e.name)) continue;
      ++summary.waiting;
      if (!summary.first || e.info.modified < *summary.first) summary.first = e.info.modified;
      if (!summary.last || e.info.modified > *summary.last) summary.last = e.info.modified;
      Result<std::string> text =
          ReadSmall(platform::path::Join({group.dir(), e.name}), kMaxRecordBytes);
      if (Result<Record> record = text ? DecodeRecord(*text) : Result<Record>(text.error())) {
        if (machines.insert(record->host).second) summary.machines.push_back(record->host);
        if (!record->build.empty() && builds.insert(record->build).second) {
          summary.builds.push_back(record->build);
        }
      }
    }
    if (summary.open || summary.waiting > 0) {
      summaries.push_back(std::move(summary));
      continue;
    }
    // Idle: no open window, no records, and the last window over for kIdleFolder (or, with no
    // window at all, the folder untouched for as long). Only the group's own files go, then the
    // folder, which a run that has just written in it keeps.
    const bool idle =
        *newest ? now > (*newest)->End() + kIdleFolder : now - folder.info.modified > kIdleFolder;
    if (!may_remove || !idle || foreign) continue;
    for (const fs::DirEntry& e : *files) {
      (void)fs::Remove(platform::path::Join({group.dir(), e.name}));
    }
    if (fs::Remove(group.dir())) removed.push_back(folder.name);
  }
  return summaries;
}

}  // namespace crashreport::grouping
