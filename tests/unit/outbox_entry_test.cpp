/*
 * Tests outbox entries: their encoding as a versioned text of fields, each a name, its byte
 * length, and its value on the next line, ending in "end"; strict decoding, which refuses any
 * fault with its own message while still reading versions 1 to 3; and millisecond UTC stamps. They
 * also cover the scheduling: the backoff after failed tries, when an entry is due, and the time it
 * has been seen waiting, built up pass by pass through Step, WorthRecording and See so that a
 * clock that jumps cannot make it due early or late. Message and Filing build entries with a fixed
 * making time, and ExpectSame compares them field by field.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "outbox/entry.h"
#include "utc_time.h"

namespace outbox {
namespace {

using std::chrono::milliseconds;
using testutil::Utc;

// Bytes that are not all the same, every value from 0 to 255 among them.
std::string Binary(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) % 256);
  return s;
}

// The seen time is left unset; TheFormatIsAsDocumented shows that the encoding writes the making
// time in its place.
Entry Message(std::string crash, std::string body, Webhook webhook = Webhook::default_webhook) {
  Entry e;
  e.kind = EntryKind::message;
  e.made = Utc(2024, 5, 1, 10, 20, 30, 456);
  e.crash_name = std::move(crash);
  e.webhook = webhook;
  e.body = std::move(body);
  return e;
}

// A filing gets no webhook and no body, so its encoding carries neither field unless with_message
// is set.
Entry Filing(std::string crash, std::string source, std::string destination) {
  Entry e;
  e.kind = EntryKind::filing;
  e.made = Utc(2024, 5, 1, 10, 20, 30, 456);
  e.crash_name = std::move(crash);
  e.source = std::move(source);
  e.destination = std::move(destination);
  return e;
}

// LastSeen is compared rather than seen, because a decoded entry holds the seen time explicitly
// while a built one may leave it unset. The bodies are compared with EXPECT_TRUE so that a
// mismatch prints two sizes, not megabytes of bytes.
void ExpectSame(const Entry& got, const Entry& want) {
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.made, want.made);
  EXPECT_EQ(got.tries, want.tries);
  EXPECT_EQ(got.crash_name, want.crash_name);
  EXPECT_EQ(got.waited, want.waited);
  EXPECT_EQ(LastSeen(got), LastSeen(want));
  EXPECT_EQ(got.webhook, want.webhook);
  EXPECT_TRUE(got.body == want.body)
      << "bodies differ; sizes " << got.body.size() << " and " << want.body.size();
  EXPECT_EQ(got.source, want.source);
  EXPECT_EQ(got.destination, want.destination);
  EXPECT_EQ(got.user, want.user);
  EXPECT_EQ(got.signature, want.signature);
  EXPECT_EQ(got.window, want.window);
  EXPECT_EQ(got.record, want.record);
  EXPECT_EQ(got.due_after, want.due_after);
  EXPECT_EQ(got.with_message, want.with_message);
  EXPECT_EQ(got.last_try, want.last_try);
  EXPECT_EQ(got.waited_at_last_try, want.waited_at_last_try);
  EXPECT_EQ(got.last_error, want.last_error);
}

// Each length counts the bytes of the value: "crash 22" is the 22 characters of
// Crash-Windows-1F2E3D4C. A fresh message writes tries 0, waited 0, and its making time as seen.
TEST(OutboxEntryTest, TheFormatIsAsDocumented) {
  Entry e = Message("Crash-Windows-1F2E3D4C", R"({"text":"hi"})");
  EXPECT_EQ(EncodeEntry(e),
            "crashreport-outbox 4\n"
            "kind 7\nmessage\n"
            "made 20\n20240501T102030.456Z\n"
            "tries 1\n0\n"
            "crash 22\nCrash-Windows-1F2E3D4C\n"
            "seen 20\n20240501T102030.456Z\n"
            "waited 1\n0\n"
            "webhook 7\ndefault\n"
            "body 13\n{\"text\":\"hi\"}\n"
            "end\n");
  // Durations are written in whole seconds: 50 h is 180000 and 26 h is 93600. The line break in
  // the last error is written as a space, which gives 42 bytes. A filing without a message has no
  // webhook or body field.
  Entry f = Filing("Crash-1", "/c/Crash-1", "/r/u/Crash-1");
  f.tries = 12;
  f.user = "jdoe";
  f.waited = std::chrono::hours(50);
  f.seen = Utc(2024, 5, 3, 8, 0, 0, 5);
  f.last_try = Utc(2024, 5, 2, 8, 0, 0, 5);
  f.waited_at_last_try = std::chrono::hours(26);
  f.last_error = "copy to /r/u/Crash-1 failed:\nno space left";
  EXPECT_EQ(EncodeEntry(f),
            "crashreport-outbox 4\n"
            "kind 6\nfiling\n"
            "made 20\n20240501T102030.456Z\n"
            "tries 2\n12\n"
            "crash 7\nCrash-1\n"
            "seen 20\n20240503T080000.005Z\n"
            "waited 6\n180000\n"
            "source 10\n/c/Crash-1\n"
            "destination 12\n/r/u/Crash-1\n"
            "user 4\njdoe\n"
            "last-try 20\n20240502T080000.005Z\n"
            "last-try-waited 5\n93600\n"
            "last-error 42\ncopy to /r/u/Crash-1 failed: no space left\n"
            "end\n");
  // A roll-up adds its webhook, signature, window, record, and due-after in seconds (10 min 30 s
  // is 630).
  Entry r;
  r.kind = EntryKind::rollup;
  r.made = Utc(2024, 5, 1, 10, 20, 30, 456);
  r.crash_name = "Crash-2";
  r.webhook = Webhook::automation;
  r.signature = "0123456789abcdef";
  r.window = 3;
  r.record = "w00000003.r-00aa11bb22cc33dd";
  r.due_after = std::chrono::seconds(630);
  EXPECT_EQ(EncodeEntry(r),
            "crashreport-outbox 4\n"
            "kind 6\nrollup\n"
            "made 20\n20240501T102030.456Z\n"
            "tries 1\n0\n"
            "crash 7\nCrash-2\n"
            "seen 20\n20240501T102030.456Z\n"
            "waited 1\n0\n"
            "webhook 10\nautomation\n"
            "signature 16\n0123456789abcdef\n"
            "window 1\n3\n"
            "record 28\nw00000003.r-00aa11bb22cc33dd\n"
            "due-after 3\n630\n"
            "end\n");
}

// A roll-up due is not due before it has been seen waiting for its due_after, whatever its
// tries; once it has, it is as any other entry. A clock step ahead counts at most 6 h of it.
TEST(OutboxEntryTest, ARollUpIsDueOnceSeenWaitingForItsDueAfter) {
  // With due_after at 10 min 30 s, 10 min after making leaves 30 s to wait, and at 11 min it is
  // due.
  Entry r;
  r.kind = EntryKind::rollup;
  r.made = Utc(2024, 5, 1, 10, 0, 0, 0);
  r.signature = "0123456789abcdef";
  r.window = 1;
  r.record = "w00000001.full";
  r.due_after = std::chrono::minutes(10) + std::chrono::seconds(30);
  EXPECT_FALSE(Due(r, r.made));
  EXPECT_EQ(UntilDue(r, r.made + std::chrono::minutes(10)), std::chrono::seconds(30));
  EXPECT_TRUE(Due(r, r.made + std::chrono::minutes(11)));
  // A clock that went back holds it no longer than its due_after from when it was made.
  EXPECT_FALSE(Due(r, r.made - std::chrono::hours(2)));
  EXPECT_EQ(UntilDue(r, r.made - std::chrono::hours(2)), r.due_after);
  // A try that failed: the backoff counts from there.
  NoteFailedTry(r, r.made + std::chrono::minutes(11), "429 Too Many Requests");
  // The first failed try sets a backoff of Backoff(1), 1 min, from the try: it is not due 30 s
  // later, and it is due at 1 min.
  EXPECT_FALSE(Due(r, r.made + std::chrono::minutes(11) + std::chrono::seconds(30)));
  EXPECT_TRUE(Due(r, r.made + std::chrono::minutes(12)));
  // A round trip keeps the roll-up's own fields.
  platform::Result<Entry> back = DecodeEntry(EncodeEntry(r));
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->due_after, r.due_after);
  EXPECT_EQ(back->record, r.record);
  EXPECT_EQ(back->window, 1);
}

// Entries written before the format had users and last tries are still read.
TEST(OutboxEntryTest, VersionOneIsStillRead) {
  // Version 1 has no seen, waited, user or last-try fields. ExpectSame checks that they decode to
  // no time waited and that the last time seen is the making time.
  platform::Result<Entry> filing = DecodeEntry(
      "crashreport-outbox 1\n"
      "kind 6\nfiling\n"
      "made 20\n20240501T102030.456Z\n"
      "tries 2\n12\n"
      "crash 7\nCrash-1\n"
      "source 10\n/c/Crash-1\n"
      "destination 15\n/r/jdoe/Crash-1\n"
      "end\n");
  ASSERT_TRUE(filing.ok()) << filing.error().text;
  Entry want = Filing("Crash-1", "/c/Crash-1", "/r/jdoe/Crash-1");
  want.tries = 12;
  want.user = "jdoe";  // it had none: its destination's parent folder was the user folder
  ExpectSame(*filing, want);
  // A version 1 message keeps its webhook and its tries.
  platform::Result<Entry> message = DecodeEntry(
      "crashreport-outbox 1\n"
      "kind 7\nmessage\n"
      "made 20\n20240501T102030.456Z\n"
      "tries 1\n3\n"
      "crash 7\nCrash-1\n"
      "webhook 10\nautomation\n"
      "body 2\n{}\n"
      "end\n");
  ASSERT_TRUE(message.ok()) << message.error().text;
  Entry want_message = Message("Crash-1", "{}", Webhook::automation);
  want_message.tries = 3;
  ExpectSame(*message, want_message);
}

// Version 2 kept the last try but nothing seen waiting: an entry of it starts with nothing
// waited, seen last at the later of its last try and its making.
TEST(OutboxEntryTest, VersionTwoIsStillRead) {
  const std::string head =
      "crashreport-outbox 2\n"
      "kind 7\nmessage\n"
      "made 20\n20240501T102030.456Z\n"
      "tries 1\n3\n"
      "crash 7\nCrash-1\n"
      "webhook 7\ndefault\n"
      "body 2\n{}\n";
  struct Case {
    std::string name;
    std::string last_try;  // "" for none
    Clock::time_point seen;
  };
  // Seen falls back to the later of the two times, so a last try stamped before the making, as by
  // a clock that was behind, leaves the making time.
  const Case cases[] = {
      {"never tried", "", Utc(2024, 5, 1, 10, 20, 30, 456)},
      {"tried after it was made", "20240502T080000.000Z", Utc(2024, 5, 2, 8, 0, 0)},
      {"tried by a clock that was behind", "20230101T000000.000Z",
       Utc(2024, 5, 1, 10, 20, 30, 456)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        head + (c.last_try.empty() ? "" : "last-try 20\n" + c.last_try + "\n") + "end\n";
    platform::Result<Entry> got = DecodeEntry(text);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->tries, 3);
    EXPECT_EQ(got->waited, std::chrono::seconds(0));
    EXPECT_EQ(got->waited_at_last_try, std::chrono::seconds(0));
    EXPECT_EQ(LastSeen(*got), c.seen);
    // Written again, it is of the current version and reads back the same.
    const std::string again = EncodeEntry(*got);
    // rfind with a start position of 0 matches only at the beginning, so this checks that the text
    // begins with the current header.
    EXPECT_EQ(again.rfind("crashreport-outbox 4\n", 0), 0u) << again;
    platform::Result<Entry> back = DecodeEntry(again);
    ASSERT_TRUE(back.ok()) << back.error().text;
    ExpectSame(*back, *got);
  }
}

// The backoff doubles from 1 min with each try and is capped at 6 h: 9 tries gives 256 min, and 10
// tries would give 512 min, which is over 360, so it is 6 h. A million tries still gives the cap.
TEST(OutboxEntryTest, AFailedEntryWaitsLongerWithEachTry) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Clock::time_point last = Utc(2024, 5, 1, 12, 0, 0);
  struct Case {
    int tries;
    minutes wait;
  };
  const Case cases[] = {
      {1, minutes(1)},  {2, minutes(2)},  {3, minutes(4)},   {4, minutes(8)},     {5, minutes(16)},
      {6, minutes(32)}, {7, minutes(64)}, {8, minutes(128)}, {9, minutes(256)},   {10, hours(6)},
      {11, hours(6)},   {12, hours(6)},   {20, hours(6)},    {1000000, hours(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tries);
    EXPECT_EQ(Backoff(c.tries), c.wait);
    // NoteFailedTry counts the try, stamps last_try, adds the 20 min since seen to waited, moves
    // seen to the try, copies waited into waited_at_last_try, and keeps the error text.
    Entry e = Message("Crash-1", "{}");
    e.tries = c.tries - 1;
    e.waited = hours(30);
    e.seen = last - minutes(20);
    NoteFailedTry(e, last, "no answer");
    EXPECT_EQ(e.tries, c.tries);
    EXPECT_EQ(e.last_try, last);
    EXPECT_EQ(e.seen, last);
    EXPECT_EQ(e.waited, hours(30) + minutes(20));
    EXPECT_EQ(e.waited_at_last_try, e.waited);
    EXPECT_EQ(e.last_error, "no answer");
    // The backoff is measured from the last try: the entry is due exactly at last + wait, and not
    // 1 s before.
    EXPECT_EQ(UntilDue(e, last), c.wait);
    EXPECT_FALSE(Due(e, last + c.wait - seconds(1)));
    EXPECT_EQ(UntilDue(e, last + c.wait - seconds(1)), seconds(1));
    EXPECT_TRUE(Due(e, last + c.wait));
  }
  // Never tried, or tried without a time (format version 1): due at once.
  Entry fresh = Message("Crash-1", "{}");
  EXPECT_EQ(Backoff(0), minutes(0));
  EXPECT_TRUE(Due(fresh, fresh.made - hours(1)));
  // Tries without a last_try, as version 1 left them, put no backoff on the entry.
  Entry untimed = fresh;
  untimed.tries = 7;
  EXPECT_TRUE(Due(untimed, fresh.made));
  // A last_try with zero tries gets Backoff(0), which is zero, so the entry is due at that moment.
  Entry timed_untried = fresh;
  timed_untried.last_try = last;
  EXPECT_TRUE(Due(timed_untried, last));
}

// The time seen waiting, and the backoff judged by it, through passes over the outbox whose
// clock readings step as a machine's clock may: each pass writes down what it saw when the step
// is worth it, as the outbox's prune does. An entry made at T and tried once at T (a run's own
// try; backoff 1 min), or tried ten times (backoff 6 h).
TEST(OutboxEntryTest, TheTimeSeenWaitingAndTheBackoffThroughClockSteps) {
  using std::chrono::days;
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Clock::time_point start = Utc(2024, 5, 1, 12, 0, 0);
  // The readings run from one offset to another in fixed steps and include the last one.
  const auto every = [](Clock::duration from, Clock::duration to, Clock::duration step) {
    std::vector<Clock::duration> readings;
    for (Clock::duration at = from; at <= to; at += step) readings.push_back(at);
    return readings;
  };
  const auto join = [](std::vector<Clock::duration> a, const std::vector<Clock::duration>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Clock::duration year = days(365);
  struct Case {
    std::string name;
    int tries;                              // at the start
    std::vector<Clock::duration> readings;  // the passes' clocks, from the start
    seconds waited;                         // seen waiting at the last pass
    bool due;                               // at the last pass
  };
  // A pass the clock puts 15 days ahead counts at most 6 h, which already passes a 1 min backoff.
  // A reading before seen adds nothing but is recorded, so the next pass counts from it. For
  // instance, after a pass at −15 days, the pass at 15 min adds the 6 h cap, and the passes up to
  // 75 min add 1 h more without being recorded: 7 h in all.
  const Case cases[] = {
      {"passes every 15 min for 72 h", 1, every(minutes(15), hours(72), minutes(15)), hours(72),
       true},
      {"passes every 15 min for 15 days", 1, every(minutes(15), days(15), minutes(15)), days(15),
       true},
      {"one pass 15 days ahead", 1, {days(15)}, hours(6), true},
      {"one pass a year ahead", 10, {year}, hours(6), true},
      {"a year ahead, then right again", 1, {year, minutes(15)}, hours(6), true},
      {"a year ahead for a day of passes, then right", 1,
       join(every(year, year + days(1), minutes(15)), {minutes(30), minutes(45)}),
       hours(6) + days(1) + minutes(15), true},
      {"15 days behind, then right", 1, {-days(15), minutes(15)}, hours(6), true},
      {"15 days behind, then right for an hour", 1,
       join({-days(15)}, every(minutes(15), minutes(75), minutes(15))), hours(7), true},
      {"a year behind: passes count from their own reading", 1,
       every(-year, -year + minutes(30), minutes(1)), minutes(30), true},
      {"a year behind, the backoff of 1 min is held no longer",
       1,
       {-year, -year + minutes(1)},
       minutes(1),
       true},
      {"a year behind, the backoff of 1 min, 59 s later",
       1,
       {-year, -year + seconds(59)},
       seconds(59),
       false},
      {"6 h of backoff, 5 h on", 10, {hours(5)}, hours(5), false},
      {"6 h of backoff, passes every 15 min for 6 h", 10, every(minutes(15), hours(6), minutes(15)),
       hours(6), true},
      {"two passes within a second of each other",
       1,
       {hours(2), hours(2) + milliseconds(400)},
       hours(2),
       true},
      {"a pass with the clock just behind the last",
       1,
       {hours(2), hours(2) - seconds(10)},
       hours(2),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = Message("Crash-1", "{}");
    e.made = start;
    e.tries = c.tries - 1;
    // Every case starts from one failed try at the start, so with c.tries of 1 the backoff is 1
    // min, and with 10 it is 6 h.
    NoteFailedTry(e, start, "no answer");
    for (const Clock::duration at : c.readings) {
      // A pass writes only when the step is worth it, so short steps that are not written are
      // still counted at the next pass, from the last recorded seen.
      if (WorthRecording(e, start + at)) See(e, start + at);
    }
    const Clock::time_point last = start + c.readings.back();
    EXPECT_EQ(Waited(e, last), c.waited);
    EXPECT_EQ(Due(e, last), c.due);
  }
}

// Step is the time from seen to the reading, cut to whole seconds, kept no lower than zero and no
// higher than 6 h: 999 ms gives 0, and 1 h less 1 ms gives 59 min 59 s. A step is worth recording
// from 1 h, or whenever the clock went back at all. See adds the step to waited and moves seen to
// the reading, even one that is behind.
TEST(OutboxEntryTest, AStepIsCountedAsAtMostSixHoursAndNeverBelowZero) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Clock::time_point seen = Utc(2024, 5, 1, 10, 0, 0);
  struct Case {
    Clock::duration after;
    seconds step;
    bool worth_recording;
  };
  const Case cases[] = {
      {Clock::duration(0), seconds(0), false},
      {milliseconds(999), seconds(0), false},
      {minutes(15), minutes(15), false},
      {hours(1) - milliseconds(1), minutes(59) + seconds(59), false},
      {hours(1), hours(1), true},
      {hours(6), hours(6), true},
      {hours(6) + milliseconds(1), hours(6), true},
      {hours(24 * 365), hours(6), true},
      {-milliseconds(1), seconds(0), true},
      {-hours(24 * 365), seconds(0), true},
  };
  for (const Case& c : cases) {
    // The trace shows the offset in milliseconds, since durations have no printable form.
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count());
    EXPECT_EQ(Step(seen, seen + c.after), c.step);
    Entry e = Message("Crash-1", "{}");
    e.seen = seen;
    e.waited = hours(3);
    EXPECT_EQ(Waited(e, seen + c.after), hours(3) + c.step);
    EXPECT_EQ(WorthRecording(e, seen + c.after), c.worth_recording);
    See(e, seen + c.after);
    EXPECT_EQ(e.waited, hours(3) + c.step);
    EXPECT_EQ(e.seen, seen + c.after);
  }
}

TEST(OutboxEntryTest, EveryValueSurvivesTheRoundTrip) {
  struct Case {
    std::string name;
    Entry entry;
  };
  Entry tried = Message("Crash-Windows-1F2E3D4C", "{}", Webhook::automation);
  tried.tries = 123456;
  Entry epoch = Message("Crash", "x");
  epoch.made = Clock::time_point{};
  Entry far = Message("Crash", "x");
  far.made = Utc(2200, 12, 31, 23, 59, 59, 999);
  Entry filing_tried = Filing("Crash-1", "/c/Crash-1", "/r/J Doe/Crash-1");
  // The user holds a line break and a byte that is not valid UTF-8; the length prefix carries it
  // through unchanged.
  filing_tried.user = "J Doe\n\xff";
  filing_tried.tries = 3;
  // A last try long before the epoch is still stamped and read back.
  filing_tried.last_try = Utc(1900, 1, 1, 0, 0, 0);
  filing_tried.last_error = "copy failed: no space left";
  Entry filing_announced = filing_tried;
  filing_announced.with_message = true;
  filing_announced.webhook = Webhook::automation;
  filing_announced.body = "{\"text\":\"Game!Actor::Tick()\"}";
  Entry message_tried = Message("Crash-1", "{}");
  message_tried.tries = 1;
  message_tried.last_try = Utc(2024, 5, 1, 10, 20, 31, 1);
  message_tried.last_error = "webhook answered 503 Service Unavailable";
  Entry long_waiting = message_tried;
  long_waiting.tries = 31;
  long_waiting.waited = std::chrono::hours(24 * 13) + std::chrono::seconds(59);
  long_waiting.seen = Utc(2025, 1, 1, 0, 0, 0, 1);
  long_waiting.waited_at_last_try = std::chrono::hours(24 * 12);
  Entry seen_far_ahead = Filing("Crash-1", "/c/Crash-1", "/r/u/Crash-1");
  seen_far_ahead.waited = std::chrono::seconds(999999999);
  seen_far_ahead.seen = Utc(2200, 1, 1, 0, 0, 0);
  Entry rollup;
  rollup.kind = EntryKind::rollup;
  rollup.made = Utc(2024, 5, 1, 10, 20, 30, 456);
  rollup.crash_name = "Crash \n1";
  rollup.signature = "ffffffffffffffff";
  // The window is written as a plain decimal count and must come back whole.
  rollup.window = 999999999;
  rollup.record = "w00000001.full";
  rollup.due_after = std::chrono::hours(6) + std::chrono::seconds(30);
  Entry rollup_tried = rollup;
  rollup_tried.webhook = Webhook::automation;
  rollup_tried.record = "w99999999.r-0123456789abcdef";
  rollup_tried.tries = 4;
  rollup_tried.last_try = Utc(2024, 5, 1, 10, 40, 0, 0);
  rollup_tried.last_error = "429 Too Many Requests";
  // The cases cover values that could break a line-based reader: line breaks, NULs, invalid UTF-8,
  // a body that looks like the format itself, an empty field, and an 8 MiB body, along with the
  // extremes of the stamp range.
  const Case cases[] = {
      {"a roll-up due", rollup},
      {"a roll-up due, tried, for the automation webhook", rollup_tried},
      {"a plain message", Message("Crash-Windows-1F2E3D4C", R"x({"text":"Game!Actor::Tick()"})x")},
      {"for the automation webhook", Message("Crash-1", "{}", Webhook::automation)},
      {"an empty body", Message("Crash-1", "")},
      {"an empty crash name", Message("", "{}")},
      {"line breaks everywhere", Message("Crash\n1\r\n", "line 1\nline 2\r\n\n")},
      {"a body that looks like the format",
       Message("end", "end\ncrashreport-outbox 1\nkind 6\nfiling\nend\n")},
      {"a body of a line break", Message("Crash", "\n")},
      {"binary bytes, NULs included", Message(std::string("C\0rash", 6), Binary(4096))},
      {"invalid UTF-8", Message("Crash-\xff\xfe", "\xc3\x28 \xed\xa0\x80 \xf8\x88\x80\x80\x80")},
      {"a huge body", Message("Crash-1", Binary(8 * 1024 * 1024 + 3))},
      {"many tries, for the automation webhook", tried},
      {"made at the epoch", epoch},
      {"made at the last millisecond of year 2200", far},
      {"a filing", Filing("Crash-Windows-1F2E3D4C", "/work/crash folders/Crash-Windows-1F2E3D4C",
                          "/srv/crashes/CrashReportRepository/user/Crash-Windows-1F2E3D4C")},
      {"a filing with Windows paths",
       Filing("Crash-1", R"(C:\Game\Saved\Crashes\Crash-1)", R"(\\fileserver\crashes\u\Crash-1)")},
      {"a filing with odd names", Filing("C\n1", std::string("/a\0b\nc", 6), "")},
      {"a filing with its user and last try", filing_tried},
      {"a message with its last try", message_tried},
      {"seen waiting for 13 days, the last try a day ago", long_waiting},
      {"seen waiting for the most seconds the format holds, by a clock far ahead", seen_far_ahead},
      {"a filing that carries its message", filing_announced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = EncodeEntry(c.entry);
    platform::Result<Entry> back = DecodeEntry(text);
    ASSERT_TRUE(back.ok()) << back.error().text;
    ExpectSame(*back, c.entry);
  }
}

// Time below the millisecond is dropped rather than rounded: 456 ms 789 µs comes back as 456 ms.
TEST(OutboxEntryTest, TheTimeIsKeptToTheMillisecond) {
  Entry e = Message("Crash", "{}");
  e.made = Utc(2024, 5, 1, 10, 20, 30, 456) + std::chrono::microseconds(789);
  platform::Result<Entry> back = DecodeEntry(EncodeEntry(e));
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->made, Utc(2024, 5, 1, 10, 20, 30, 456));
}

// A time before the epoch formats and reads back as its own calendar time, to the millisecond.
TEST(OutboxEntryTest, Stamps) {
  struct Case {
    Clock::time_point when;
    std::string text;
  };
  const Case cases[] = {
      {Utc(2024, 5, 1, 10, 20, 30, 456), "20240501T102030.456Z"},
      {Clock::time_point{}, "19700101T000000.000Z"},
      {Utc(2000, 2, 29, 23, 59, 59, 999), "20000229T235959.999Z"},
      {Utc(1969, 12, 31, 23, 59, 59, 1), "19691231T235959.001Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatStamp(c.when), c.text);
    EXPECT_EQ(ParseStamp(c.text), c.when);
  }
  // Names made of stamps sort by time.
  EXPECT_LT(FormatStamp(Utc(2024, 5, 1, 9, 59, 59, 999)), FormatStamp(Utc(2024, 5, 1, 10, 0, 0)));
  EXPECT_LT(FormatStamp(Utc(2023, 12, 31, 0, 0, 0)), FormatStamp(Utc(2024, 1, 1, 0, 0, 0)));

  // The stamp is refused for any departure from the exact form: a missing or lower-case Z or T,
  // trailing text, other separators, a sign, a non-digit, February 30 in a leap year, month 13,
  // hour 24, minute or second 60, or a year outside the range 1900 to 2200.
  for (const std::string bad :
       {"", "20240501T102030.456", "20240501T102030.456Z ", "20240501 102030.456Z",
        "20240501T102030,456Z", "20240230T102030.456Z", "20241301T102030.456Z",
        "20240501T242030.456Z", "20240501T106030.456Z", "20240501T102060.456Z",
        "2024050xT102030.456Z", "+0240501T102030.456Z", "20240501t102030.456z",
        "18991231T235959.999Z", "22010101T000000.000Z", "99991231T235959.999Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseStamp(bad), std::nullopt);
  }
}

// Every part of a whole entry is missing something: each one is refused, never read as an entry.
TEST(OutboxEntryTest, AnEntryCutShortAnywhereIsRefused) {
  Entry tried = Filing("Crash-1", "/a", "/b");
  tried.user = "jdoe";
  tried.last_try = Utc(2024, 5, 1, 10, 20, 31, 1);
  tried.last_error = "no answer";
  // Every prefix is refused, even one that ends just after a whole field, because the final "end"
  // line is required.
  for (const Entry& e : {Message("Crash-1", "{\"text\":\"a\nb\"}"), Filing("Crash-1", "/a", "/b"),
                         Message("Crash-1", ""), tried}) {
    const std::string text = EncodeEntry(e);
    for (std::size_t size = 0; size < text.size(); ++size) {
      SCOPED_TRACE(size);
      EXPECT_FALSE(DecodeEntry(text.substr(0, size)).ok()) << text.substr(0, size);
    }
  }
}

TEST(OutboxEntryTest, WhatIsRefusedAndWhy) {
  // Most cases start from a version 2 header, which has no seen or waited fields. The v3 pieces
  // supply them for the checks that belong to versions 3 and 4.
  const std::string head = "crashreport-outbox 2\n";
  const std::string common =
      "kind 7\nmessage\nmade 20\n20240501T102030.456Z\ntries 1\n0\n"
      "crash 7\nCrash-1\n";
  const std::string message = common + "webhook 7\ndefault\nbody 2\n{}\n";
  const std::string v3 = "crashreport-outbox 3\n";
  const std::string seen = "seen 20\n20240501T102030.456Z\n";
  const std::string v3_message = common + seen + "waited 2\n60\nwebhook 7\ndefault\nbody 2\n{}\n";
  const std::string tried = "last-try 20\n20240501T102130.456Z\n";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Each case expects one exact message, so the text shows which check caught the fault: the
  // header, the version, the framing of a field, a field not allowed for the kind or the version,
  // a missing field, or a bad value.
  const Case cases[] = {
      {"empty", "", "empty"},
      {"garbage", "\x01\x02garbage\n", "not an outbox entry"},
      {"another format", "crashreport-inbox 1\n", "not an outbox entry"},
      {"a version that is not a number", "crashreport-outbox one\nend\n", "not an outbox entry"},
      {"a newer version", "crashreport-outbox 5\n" + message + "end\n",
       "format version 5 is newer than 4"},
      {"a roll-up before version 4",
       v3 + common.substr(0, 0) +
           "kind 6\nrollup\nmade 20\n20240501T102030.456Z\ntries 1\n0\ncrash 7\nCrash-1\n" + seen +
           "waited 2\n60\nend\n",
       "unknown kind \"rollup\""},
      {"a roll-up field in a message", "crashreport-outbox 4\n" + v3_message + "window 1\n1\nend\n",
       "field \"window\" in a message"},
      {"a roll-up without its record",
       "crashreport-outbox 4\nkind 6\nrollup\nmade 20\n20240501T102030.456Z\ntries 1\n0\n"
       "crash 7\nCrash-1\n" +
           seen +
           "waited 2\n60\nwebhook 7\ndefault\n"
           "signature 16\n0123456789abcdef\nwindow 1\n1\ndue-after 2\n90\nend\n",
       "no field \"record\""},
      {"a roll-up whose record is a path",
       "crashreport-outbox 4\nkind 6\nrollup\nmade 20\n20240501T102030.456Z\ntries 1\n0\n"
       "crash 7\nCrash-1\n" +
           seen +
           "waited 2\n60\nwebhook 7\ndefault\n"
           "signature 16\n0123456789abcdef\nwindow 1\n1\nrecord 8\n../x.r-1\ndue-after "
           "2\n90\nend\n",
       "unreadable record \"../x.r-1\""},
      {"a roll-up whose signature is no signature",
       "crashreport-outbox 4\nkind 6\nrollup\nmade 20\n20240501T102030.456Z\ntries 1\n0\n"
       "crash 7\nCrash-1\n" +
           seen +
           "waited 2\n60\nwebhook 7\ndefault\n"
           "signature 3\n../\nwindow 1\n1\nrecord 14\nw00000001.full\ndue-after 2\n90\nend\n",
       "unreadable signature \"../\""},
      {"a field of version 2 in version 1",
       "crashreport-outbox 1\n" + message + "last-error 1\nx\nend\n",
       "field \"last-error\" in format version 1"},
      {"a field of version 3 in version 2", head + message + "waited 1\n0\nend\n",
       "field \"waited\" in format version 2"},
      {"version 3 without the time seen", v3 + message + "waited 1\n0\nend\n", "no field \"seen\""},
      {"version 3 without the time waited", v3 + message + seen + "end\n", "no field \"waited\""},
      {"an unreadable time seen", v3 + message + "seen 3\nnow\nwaited 1\n0\nend\n",
       "unreadable time \"now\""},
      {"a time waited that is not a count", v3 + message + seen + "waited 3\n1.5\nend\n",
       "unreadable count of seconds \"1.5\""},
      {"a negative time waited", v3 + message + seen + "waited 2\n-1\nend\n",
       "unreadable count of seconds \"-1\""},
      {"a last try without the time waited then", v3 + v3_message + tried + "end\n",
       "no field \"last-try-waited\""},
      {"the time waited at a last try without one", v3 + v3_message + "last-try-waited 1\n5\nend\n",
       "field \"last-try-waited\" without \"last-try\""},
      {"waited more at the last try than since",
       v3 + v3_message + tried + "last-try-waited 2\n61\nend\n",
       "field \"last-try-waited\" is more than \"waited\""},
      {"a filing without its user",
       head + "kind 6\nfiling\nmade 20\n20240501T102030.456Z\ntries 1\n0\ncrash 1\nC\n"
              "source 2\n/a\ndestination 2\n/b\nend\n",
       "no field \"user\""},
      {"a message with a user", head + message + "user 4\njdoe\nend\n",
       "field \"user\" in a message"},
      {"an unreadable last try", head + message + "last-try 10\n2024-05-01\nend\n",
       "unreadable time \"2024-05-01\""},
      {"a last error of two lines", head + message + "last-error 3\na\nb\nend\n",
       "field \"last-error\" holds a line break"},
      {"version 0", "crashreport-outbox 0\n" + message + "end\n", "unknown format version 0"},
      {"no end", head + message, "cut short: no end"},
      {"cut in a value", head + common + "webhook 7\ndefault\nbody 20\n{}\n",
       "cut short in field \"body\""},
      {"a value longer than its length", head + common + "webhook 7\ndefault\nbody 1\n{}\nend\n",
       "field \"body\" is longer than its length"},
      {"text after the end", head + message + "end\nmore", "text after the end"},
      {"an unknown field", head + message + "url 26\nhttps://hooks.example.test\nend\n",
       "unknown field \"url\""},
      {"a field twice", head + message + "tries 1\n1\nend\n", "field \"tries\" given twice"},
      {"a length with a sign", head + "kind +7\nmessage\nend\n", "field \"kind\" has no length"},
      {"a length with a leading zero", head + "kind 07\nmessage\nend\n",
       "field \"kind\" has no length"},
      {"no length", head + "kind\nend\n", "field \"kind\" has no length"},
      {"no kind", head + "made 20\n20240501T102030.456Z\nend\n", "no field \"kind\""},
      {"an unknown kind",
       head + "kind 4\nmail\nmade 20\n20240501T102030.456Z\ntries 1\n0\ncrash 1\nC\nend\n",
       "unknown kind \"mail\""},
      {"an unreadable time",
       head + "kind 7\nmessage\nmade 10\n2024-05-01\ntries 1\n0\ncrash 1\nC\nend\n",
       "unreadable time \"2024-05-01\""},
      {"negative tries",
       head + "kind 7\nmessage\nmade 20\n20240501T102030.456Z\ntries 2\n-1\ncrash 1\nC\nend\n",
       "unreadable count of tries \"-1\""},
      {"a message without a body", head + common + "webhook 7\ndefault\nend\n",
       "no field \"body\""},
      {"a message for an unknown webhook", head + common + "webhook 5\nother\nbody 2\n{}\nend\n",
       "unknown webhook \"other\""},
      {"a message with a filing's field", head + message + "source 2\n/a\nend\n",
       "field \"source\" in a message"},
      {"a filing with a body but no webhook",
       head + "kind 6\nfiling\nmade 20\n20240501T102030.456Z\ntries 1\n0\ncrash 1\nC\n"
              "source 2\n/a\ndestination 2\n/b\nuser 1\nu\nbody 2\n{}\nend\n",
       "no field \"webhook\""},
      {"a filing of version 1 with a body",
       "crashreport-outbox 1\nkind 6\nfiling\nmade 20\n20240501T102030.456Z\ntries 1\n0\n"
       "crash 1\nC\nsource 2\n/a\ndestination 2\n/b\nwebhook 7\ndefault\nbody 2\n{}\nend\n",
       "field \"webhook\" in a filing"},
  };
  // ASSERT_FALSE stops the case before error() is read on a result that did not fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<Entry> got = DecodeEntry(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.want);
  }
  // The common part with its own fields is whole.
  EXPECT_TRUE(DecodeEntry(head + message + "end\n").ok());
  EXPECT_TRUE(DecodeEntry(v3 + v3_message + "end\n").ok());
  EXPECT_TRUE(DecodeEntry(v3 + v3_message + tried + "last-try-waited 2\n60\nend\n").ok());
}

// An entry written by a newer version is told apart from a bad one: that version reads it.
TEST(OutboxEntryTest, ANewerFormatIsToldApart) {
  // Only a well-formed version above 4 is reported as unsupported, whatever follows the header, so
  // a newer program can still read the entry.
  for (const std::string version : {"5", "17", "999999999"}) {
    SCOPED_TRACE(version);
    platform::Result<Entry> got =
        DecodeEntry("crashreport-outbox " + version + "\nanything at all\x01\n");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, platform::ErrorKind::unsupported);
    EXPECT_EQ(got.error().text, "format version " + version + " is newer than 4");
  }
  // A version of 1000000000, a known version with a broken body, version 0, and empty text are bad
  // entries, not newer ones.
  for (const std::string bad : {"crashreport-outbox 0\n", "crashreport-outbox 3\nend\n", "",
                                "crashreport-outbox 1000000000\n"}) {
    SCOPED_TRACE(bad);
    platform::Result<Entry> got = DecodeEntry(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().kind, platform::ErrorKind::unsupported) << got.error().text;
  }
}

// A listing reads entries without their bodies; everything else is as read whole.
TEST(OutboxEntryTest, TheBodyMayBeLeftOut) {
  Entry filing = Filing("Crash-1", "/c/Crash-1", "/r/u/Crash-1");
  filing.with_message = true;
  filing.body = Binary(100000);
  filing.last_error = "no answer";
  for (const Entry& e : {Message("Crash-1", Binary(100000)), filing}) {
    // With Body::leave_out the body is skipped and left empty, and every other field decodes as in
    // a full read, even after an 100000-byte binary body.
    platform::Result<Entry> got = DecodeEntry(EncodeEntry(e), Body::leave_out);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_TRUE(got->body.empty());
    Entry want = e;
    want.body.clear();
    ExpectSame(*got, want);
  }
}

}  // namespace
}  // namespace outbox
