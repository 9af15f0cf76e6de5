// The outbox entry's file format: versioned, with every value length-prefixed.
#include "outbox/entry.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/path.h"
#include "platform/text.h"

namespace outbox {
namespace {

using platform::Error;
using platform::Result;

// Every entry's first line is this text, the format version and a line break; DecodeEntry refuses
// any text that does not begin with it.
constexpr std::string_view kMagic = "crashreport-outbox ";
// EncodeEntry always writes this version; DecodeEntry reads versions 1 up to this one and reports
// a newer one as unsupported.
constexpr int kVersion = 4;
// The line that closes an entry; DecodeEntry refuses any text after its line break.
constexpr std::string_view kEnd = "end";
// ParseStamp refuses a year outside kFirstYear to kLastYear.
constexpr int kFirstYear = 1900;
constexpr int kLastYear = 2200;

// The fields, each with the format version that brought it.
struct FieldName {
  std::string_view name;
  // The format version that brought the field; DecodeEntry refuses it in an entry of an older
  // version, such as "user" in a version-1 entry.
  std::int64_t since;
};
// The only field names DecodeEntry accepts: any other name, or a known one given twice, makes the
// entry unreadable.
constexpr std::array<FieldName, 18> kFields = {{{"kind", 1},
                                                {"made", 1},
                                                {"tries", 1},
                                                {"crash", 1},
                                                {"webhook", 1},
                                                {"body", 1},
                                                {"source", 1},
                                                {"destination", 1},
                                                {"user", 2},
                                                {"last-try", 2},
                                                {"last-error", 2},
                                                {"seen", 3},
                                                {"waited", 3},
                                                {"last-try-waited", 3},
                                                {"signature", 4},
                                                {"window", 4},
                                                {"record", 4},
                                                {"due-after", 4}}};

// Backoff starts at kFirstWait and doubles with each try up to kLongestWait.
constexpr std::chrono::minutes kFirstWait{1};
constexpr std::chrono::minutes kLongestWait{6 * 60};

// True only for a non-empty run of ASCII digits, so a sign, a blank or an empty value is refused.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A count of at most nine digits, without a sign or a needless leading zero.
std::optional<std::int64_t> ParseCount(std::string_view s) {
  // Nine digits keep the value below 10^9, so it fits the int that tries is cast to. "0" and "12"
  // are read; "007", "-1" and "" are not.
  if (!IsDigits(s) || s.size() > 9 || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) value = value * 10 + (c - '0');
  return value;
}

// Writes "name length\nvalue\n", for example "kind 7\nmessage\n"; since the reader takes the value
// by its length, the value may itself hold line breaks.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(" ").append(std::to_string(value.size())).append("\n");
  out.append(value).append("\n");
}

// The text on one line, each line break made a blank, and every word that holds "://" (a URL,
// which may carry a secret) replaced by "<url>":
//   "post to https://hooks.example/T0/x failed:\ntimeout" => "post to <url> failed: timeout"
std::string ErrorLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t word_end = std::min(text.find_first_of(" \t\r\n", at), text.size());
    const std::string_view word = text.substr(at, word_end - at);
    line.append(word.find("://") == std::string_view::npos ? word : "<url>");
    // Each separator becomes one character (a tab stays a tab, anything else becomes a blank), so
    // "a\r\nb" gives "a  b"; the result holds no line break, which DecodeEntry requires of
    // last-error.
    if (word_end < text.size()) line.push_back(text[word_end] == '\t' ? '\t' : ' ');
    at = word_end + 1;
  }
  return line;
}

// A name that may be repeated in an error: a short one, quoted.
std::string Shown(std::string_view name) {
  // A name longer than 40 bytes is cut to its first 40 and marked with "..." after the quoted
  // part.
  if (name.size() > 40) return platform::Quote(name.substr(0, 40)) + "...";
  return platform::Quote(name);
}

// Whole seconds as a decimal count, the form ParseCount reads back.
std::string Seconds(std::chrono::seconds count) { return std::to_string(count.count()); }

// The fields of a message or a filing, and none of a roll-up's.
template <class Field>
Result<void> ReadMessageOrFiling(Entry& entry, const Field& field, std::int64_t version,
                                 Body body) {
  // The roll-up's own fields are refused here; the error names the entry's kind, a field
  // DecodeEntry has already required.
  for (std::string_view name : {"signature", "window", "record", "due-after"}) {
    if (field(name)) return Error{"field " + Shown(name) + " in a " + std::string(*field("kind"))};
  }

  // A version-1 filing has no "user" field: it is neither required nor refused here, and the user
  // is derived from the destination below.
  const bool message = entry.kind == EntryKind::message;
  const std::vector<std::string_view> own =
      message        ? std::vector<std::string_view>{"webhook", "body"}
      : version == 1 ? std::vector<std::string_view>{"source", "destination"}
                     : std::vector<std::string_view>{"source", "destination", "user"};
  // A filing of format 2 or later may carry its message: both fields or neither.
  const bool with_message = !message && version != 1 && (field("webhook") || field("body"));
  const std::vector<std::string_view> other =
      message        ? std::vector<std::string_view>{"source", "destination", "user"}
      : with_message ? std::vector<std::string_view>{}
                     : std::vector<std::string_view>{"webhook", "body"};
  // A filing that carries its message must hold both "webhook" and "body"; one without the other
  // is reported as the missing one.
  if (with_message) {
    for (std::string_view name : {"webhook", "body"}) {
      if (!field(name)) return Error{"no field " + Shown(name)};
    }
  }
  for (std::string_view name : own) {
    if (!field(name)) return Error{"no field " + Shown(name)};
  }
  for (std::string_view name : other) {
    if (field(name)) return Error{"field " + Shown(name) + " in a " + std::string(*field("kind"))};
  }
  // Kept so that EncodeEntry writes the message's fields back with the filing.
  entry.with_message = with_message;
  if (message || with_message) {
    // The two webhook words are the ones EncodeEntry writes; any other value makes the entry
    // unreadable.
    if (*field("webhook") == "default") {
      entry.webhook = Webhook::default_webhook;
    } else if (*field("webhook") == "automation") {
      entry.webhook = Webhook::automation;
    } else {
      return Error{"unknown webhook " + Shown(*field("webhook"))};
    }
    // The body is copied only with Body::read; otherwise entry.body is left as it was.
    if (body == Body::read) entry.body = std::string(*field("body"));
  }
  if (!message) {
    entry.source = std::string(*field("source"));
    entry.destination = std::string(*field("destination"));
    // Format 1 kept no user: its destination's parent folder was the user folder.
    entry.user = field("user") ? std::string(*field("user"))
                               : platform::path::Base(platform::path::Dir(entry.destination));
  }
  return {};
}

// The fields of a roll-up, and none of a message's or a filing's but its webhook.
template <class Field>
Result<void> ReadRollUp(Entry& entry, const Field& field) {
  // A roll-up needs all five of these fields and carries no body, source, destination or user.
  for (std::string_view name : {"webhook", "signature", "window", "record", "due-after"}) {
    if (!field(name)) return Error{"no field " + Shown(name)};
  }
  for (std::string_view name : {"body", "source", "destination", "user"}) {
    if (field(name)) return Error{"field " + Shown(name) + " in a rollup"};
  }
  if (*field("webhook") == "default") {
    entry.webhook = Webhook::default_webhook;
  } else if (*field("webhook") == "automation") {
    entry.webhook = Webhook::automation;
  } else {
    return Error{"unknown webhook " + Shown(*field("webhook"))};
  }
  // Exactly 16 lowercase hexadecimal characters; uppercase or any other length is refused.
  const std::string_view signature = *field("signature");
  if (signature.size() != 16 ||
      signature.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return Error{"unreadable signature " + Shown(signature)};
  }
  entry.signature = std::string(signature);
  const std::optional<std::int64_t> window = ParseCount(*field("window"));
  if (!window) return Error{"unreadable window " + Shown(*field("window"))};
  entry.window = static_cast<long>(*window);
  // A record's name, never a path: it is looked for in the signature's folder only.
  const std::string_view record = *field("record");
  // 1 to 64 characters of lowercase letters, digits, '.' and '-', not starting with '.': so "..",
  // ".x" and any name with '/' are refused.
  if (record.empty() || record.size() > 64 ||
      record.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") !=
          std::string_view::npos ||
      record.starts_with(".")) {
    return Error{"unreadable record " + Shown(record)};
  }
  entry.record = std::string(record);
  const std::optional<std::int64_t> due_after = ParseCount(*field("due-after"));
  if (!due_after) return Error{"unreadable count of seconds " + Shown(*field("due-after"))};
  entry.due_after = std::chrono::seconds(*due_after);
  return {};
}

}  // namespace

// Time between seen and now in whole seconds, floored; zero when the clock stands at or before
// seen, and at most kLongestStep, so a clock that jumps forward adds no more than that at once.
std::chrono::seconds Step(Clock::time_point seen, Clock::time_point now) {
  if (now <= seen) return std::chrono::seconds(0);
  return std::chrono::floor<std::chrono::seconds>(
      std::min<Clock::duration>(now - seen, kLongestStep));
}

// The stored seen time when there is one; otherwise the later of the last try and the time the
// entry was made.
Clock::time_point LastSeen(const Entry& entry) {
  if (entry.seen) return *entry.seen;
  return entry.last_try ? std::max(*entry.last_try, entry.made) : entry.made;
}

// Waiting is counted as a sum of capped, never negative steps rather than as now minus made, so a
// clock set back or forward does not make an entry wait much longer or fall due early.
std::chrono::seconds Waited(const Entry& entry, Clock::time_point now) {
  return entry.waited + Step(LastSeen(entry), now);
}

// Folds the step since the last sighting into waited and moves seen to now; a second call with the
// same now adds nothing.
void See(Entry& entry, Clock::time_point now) {
  entry.waited = Waited(entry, now);
  entry.seen = now;
}

// True when the clock has gone back before the last sighting, or at least kRecordStep has passed
// since it.
bool WorthRecording(const Entry& entry, Clock::time_point now) {
  const Clock::time_point seen = LastSeen(entry);
  return now < seen || now - seen >= kRecordStep;
}

// tries 1 gives 1 minute, 2 gives 2, 3 gives 4, up to 9 giving 256; tries 10 would give 512, so
// the cap of 360 applies from there on, and zero or fewer tries wait nothing.
std::chrono::minutes Backoff(int tries) {
  if (tries <= 0) return std::chrono::minutes(0);
  // 2^9 min is past the cap already; shifting further would overflow.
  if (tries > 10) return kLongestWait;
  return std::min(kFirstWait * (1 << (tries - 1)), kLongestWait);
}

// A roll-up first waits until its waited time reaches due_after, whatever its tries; only after
// that does the backoff apply.
std::chrono::seconds UntilDue(const Entry& entry, Clock::time_point now) {
  if (entry.kind == EntryKind::rollup && Waited(entry, now) < entry.due_after) {
    return entry.due_after - Waited(entry, now);
  }
  // An entry never tried, or with no time of a last try, is due at once.
  if (entry.tries <= 0 || !entry.last_try) return std::chrono::seconds(0);
  // Backoff is measured in waited time since the last try, not wall time. Example: tries 3,
  // waited_at_last_try 100 s, Waited now 200 s: since is 100 s, wait is 240 s, so 140 s remain.
  const std::chrono::seconds since = Waited(entry, now) - entry.waited_at_last_try;
  const std::chrono::seconds wait = Backoff(entry.tries);
  // since is not negative when waited_at_last_try is at most waited, which DecodeEntry and
  // EncodeEntry both keep; the max holds the result to at most wait otherwise.
  return since >= wait ? std::chrono::seconds(0) : wait - std::max(since, std::chrono::seconds(0));
}

bool Due(const Entry& entry, Clock::time_point now) {
  return UntilDue(entry, now) == std::chrono::seconds(0);
}

// See must come first, so that waited_at_last_try takes the waited time up to now and the backoff
// counts from this try: after a first failure, UntilDue gives 60 s.
void NoteFailedTry(Entry& entry, Clock::time_point now, std::string error) {
  See(entry, now);
  ++entry.tries;
  entry.last_try = now;
  entry.waited_at_last_try = entry.waited;
  entry.last_error = std::move(error);
}

// Writes yyyymmddThhmmss.fffZ with the milliseconds floored, the exact 20-character form
// ParseStamp reads.
std::string FormatStamp(Clock::time_point when) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(ms - day);
  // Twenty characters plus the terminator for any year in ParseStamp's range; the buffer leaves
  // room beyond that.
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

// Only the exact 20-character form is read; date.ok() refuses a day such as the 30th of February,
// and a second of 60 is refused.
std::optional<Clock::time_point> ParseStamp(std::string_view text) {
  // yyyymmddThhmmss.fffZ
  if (text.size() != 20 || text[8] != 'T' || text[15] != '.' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto number = [&text](std::size_t at, std::size_t count) -> std::optional<int> {
    const std::string_view digits = text.substr(at, count);
    if (!IsDigits(digits)) return std::nullopt;
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
  };
  const auto year = number(0, 4), month = number(4, 2), day = number(6, 2);
  const auto hour = number(9, 2), minute = number(11, 2), second = number(13, 2);
  const auto milli = number(16, 3);
  if (!year || !month || !day || !hour || !minute || !second || !milli) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // The years the clock can hold, with room to spare.
  if (*year < kFirstYear || *year > kLastYear) return std::nullopt;
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return Clock::time_point(std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                           std::chrono::minutes(*minute) + std::chrono::seconds(*second) +
                           std::chrono::milliseconds(*milli));
}

// Always writes the current version; "seen" is written as LastSeen, so an entry read from format 1
// or 2 gains it when written back.
std::string EncodeEntry(const Entry& entry) {
  std::string out;
  out.reserve(entry.body.size() + entry.source.size() + entry.destination.size() + 256);
  out.append(kMagic).append(std::to_string(kVersion)).append("\n");
  AppendField(out, "kind",
              entry.kind == EntryKind::message  ? "message"
              : entry.kind == EntryKind::filing ? "filing"
                                                : "rollup");
  AppendField(out, "made", FormatStamp(entry.made));
  AppendField(out, "tries", std::to_string(entry.tries));
  AppendField(out, "crash", entry.crash_name);
  AppendField(out, "seen", FormatStamp(LastSeen(entry)));
  AppendField(out, "waited", Seconds(entry.waited));
  if (entry.kind == EntryKind::message) {
    AppendField(out, "webhook", entry.webhook == Webhook::automation ? "automation" : "default");
    AppendField(out, "body", entry.body);
  } else if (entry.kind == EntryKind::rollup) {
    AppendField(out, "webhook", entry.webhook == Webhook::automation ? "automation" : "default");
    AppendField(out, "signature", entry.signature);
    AppendField(out, "window", std::to_string(entry.window));
    AppendField(out, "record", entry.record);
    AppendField(out, "due-after", Seconds(entry.due_after));
  } else {
    AppendField(out, "source", entry.source);
    AppendField(out, "destination", entry.destination);
    AppendField(out, "user", entry.user);
    if (entry.with_message) {
      AppendField(out, "webhook", entry.webhook == Webhook::automation ? "automation" : "default");
      AppendField(out, "body", entry.body);
    }
  }
  // last-try-waited is clamped into 0 to waited, so the entry passes DecodeEntry's check that it
  // is not more than waited.
  if (entry.last_try) {
    AppendField(out, "last-try", FormatStamp(*entry.last_try));
    AppendField(
        out, "last-try-waited",
        Seconds(std::clamp(entry.waited_at_last_try, std::chrono::seconds(0), entry.waited)));
  }
  // Through ErrorLine, so the stored error holds no line break (which DecodeEntry refuses) and no
  // word with "://".
  if (!entry.last_error.empty()) AppendField(out, "last-error", ErrorLine(entry.last_error));
  out.append(kEnd).append("\n");
  return out;
}

// Reads the header, then each "name length" line and its value up to the end line, then checks the
// fields for the kind and version; the first problem found is returned as the error.
platform::Result<Entry> DecodeEntry(std::string_view text, Body body) {
  if (text.empty()) return Error{"empty"};
  if (text.substr(0, kMagic.size()) != kMagic) return Error{"not an outbox entry"};
  text.remove_prefix(kMagic.size());
  const std::size_t version_end = text.find('\n');
  if (version_end == std::string_view::npos) return Error{"cut short in the first line"};
  const std::optional<std::int64_t> version = ParseCount(text.substr(0, version_end));
  if (!version) return Error{"not an outbox entry"};
  // A newer version is marked ErrorKind::unsupported, so a caller can tell it from a damaged
  // entry.
  if (*version > kVersion) {
    return Error{
        "format version " + std::to_string(*version) + " is newer than " + std::to_string(kVersion),
        platform::ErrorKind::unsupported};
  }
  if (*version < 1) {
    return Error{"unknown format version " + std::to_string(*version)};
  }
  text.remove_prefix(version_end + 1);

  // The names and values are views into text; every value kept in the entry is copied into a
  // string before it is returned.
  std::map<std::string_view, std::string_view> fields;
  for (;;) {
    const std::size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos) return Error{"cut short: no end"};
    const std::string_view line = text.substr(0, line_end);
    text.remove_prefix(line_end + 1);
    if (line == kEnd) {
      if (!text.empty()) return Error{"text after the end"};
      break;
    }
    const std::size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const auto known = std::find_if(kFields.begin(), kFields.end(),
                                    [name](const FieldName& field) { return field.name == name; });
    if (known == kFields.end()) return Error{"unknown field " + Shown(name)};
    if (fields.count(name) != 0) return Error{"field " + Shown(name) + " given twice"};
    if (known->since > *version) {
      return Error{"field " + Shown(name) + " in format version " + std::to_string(*version)};
    }
    const std::optional<std::int64_t> size =
        space == std::string_view::npos ? std::nullopt : ParseCount(line.substr(space + 1));
    if (!size) return Error{"field " + Shown(name) + " has no length"};
    const std::size_t length = static_cast<std::size_t>(*size);
    // The value needs its length plus its own line break. Example: after "body 5\n" the text
    // "hello\nend\n" has text[5] == '\n', so "hello" is taken.
    if (length >= text.size()) return Error{"cut short in field " + Shown(name)};
    if (text[length] != '\n') return Error{"field " + Shown(name) + " is longer than its length"};
    fields[name] = text.substr(0, length);
    text.remove_prefix(length + 1);
  }

  const auto field = [&fields](std::string_view name) -> std::optional<std::string_view> {
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  Entry entry;
  for (std::string_view name : {"kind", "made", "tries", "crash"}) {
    if (!field(name)) return Error{"no field " + Shown(name)};
  }
  if (*field("kind") == "message") {
    entry.kind = EntryKind::message;
  } else if (*field("kind") == "filing") {
    entry.kind = EntryKind::filing;
  } else if (*field("kind") == "rollup" && *version >= 4) {
    entry.kind = EntryKind::rollup;
  } else {
    return Error{"unknown kind " + Shown(*field("kind"))};
  }
  const std::optional<Clock::time_point> made = ParseStamp(*field("made"));
  if (!made) return Error{"unreadable time " + Shown(*field("made"))};
  entry.made = *made;
  const std::optional<std::int64_t> tries = ParseCount(*field("tries"));
  if (!tries) return Error{"unreadable count of tries " + Shown(*field("tries"))};
  entry.tries = static_cast<int>(*tries);
  entry.crash_name = std::string(*field("crash"));
  // From version 3 on, seen and waited are required; an older entry leaves seen empty, so LastSeen
  // falls back on the last try or made.
  if (*version >= 3) {
    for (std::string_view name : {"seen", "waited"}) {
      if (!field(name)) return Error{"no field " + Shown(name)};
    }
    entry.seen = ParseStamp(*field("seen"));
    if (!entry.seen) return Error{"unreadable time " + Shown(*field("seen"))};
    const std::optional<std::int64_t> waited = ParseCount(*field("waited"));
    if (!waited) return Error{"unreadable count of seconds " + Shown(*field("waited"))};
    entry.waited = std::chrono::seconds(*waited);
  }

  if (entry.kind == EntryKind::rollup) {
    if (Result<void> read = ReadRollUp(entry, field); !read) return read.error();
  } else if (Result<void> read = ReadMessageOrFiling(entry, field, *version, body); !read) {
    return read.error();
  }
  if (field("last-try")) {
    entry.last_try = ParseStamp(*field("last-try"));
    if (!entry.last_try) return Error{"unreadable time " + Shown(*field("last-try"))};
  }
  // From version 3 on, a last try comes with the time seen waiting then, and only with it.
  if (*version >= 3 && field("last-try").has_value() != field("last-try-waited").has_value()) {
    return Error{field("last-try") ? "no field \"last-try-waited\""
                                   : "field \"last-try-waited\" without \"last-try\""};
  }
  if (field("last-try-waited")) {
    const std::optional<std::int64_t> at = ParseCount(*field("last-try-waited"));
    if (!at) return Error{"unreadable count of seconds " + Shown(*field("last-try-waited"))};
    entry.waited_at_last_try = std::chrono::seconds(*at);
    // Keeps the time since the last try, as UntilDue measures it, from being negative.
    if (entry.waited_at_last_try > entry.waited) {
      return Error{"field \"last-try-waited\" is more than \"waited\""};
    }
  }
  if (field("last-error")) {
    entry.last_error = std::string(*field("last-error"));
    // A stored error is one line, as ErrorLine writes it.
    if (entry.last_error.find_first_of("\r\n") != std::string::npos) {
      return Error{"field \"last-error\" holds a line break"};
    }
  }
  return entry;
}

}  // namespace outbox
