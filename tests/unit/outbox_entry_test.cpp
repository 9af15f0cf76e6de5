#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "outbox/entry.h"
#include "utc_time.h"

namespace outbox {
namespace {

using testutil::Utc;

// Bytes that are not all the same, every value from 0 to 255 among them.
std::string Binary(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) % 256);
  return s;
}

Entry Message(std::string crash, std::string body, Webhook webhook = Webhook::default_webhook) {
  Entry e;
  e.kind = EntryKind::message;
  e.made = Utc(2024, 5, 1, 10, 20, 30, 456);
  e.crash_name = std::move(crash);
  e.webhook = webhook;
  e.body = std::move(body);
  return e;
}

Entry Filing(std::string crash, std::string source, std::string destination) {
  Entry e;
  e.kind = EntryKind::filing;
  e.made = Utc(2024, 5, 1, 10, 20, 30, 456);
  e.crash_name = std::move(crash);
  e.source = std::move(source);
  e.destination = std::move(destination);
  return e;
}

void ExpectSame(const Entry& got, const Entry& want) {
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.made, want.made);
  EXPECT_EQ(got.tries, want.tries);
  EXPECT_EQ(got.crash_name, want.crash_name);
  EXPECT_EQ(got.webhook, want.webhook);
  EXPECT_TRUE(got.body == want.body)
      << "bodies differ; sizes " << got.body.size() << " and " << want.body.size();
  EXPECT_EQ(got.source, want.source);
  EXPECT_EQ(got.destination, want.destination);
  EXPECT_EQ(got.user, want.user);
  EXPECT_EQ(got.with_message, want.with_message);
  EXPECT_EQ(got.last_try, want.last_try);
  EXPECT_EQ(got.last_error, want.last_error);
}

TEST(OutboxEntryTest, TheFormatIsAsDocumented) {
  Entry e = Message("Crash-Windows-1F2E3D4C", R"({"text":"hi"})");
  EXPECT_EQ(EncodeEntry(e),
            "crashreport-outbox 2\n"
            "kind 7\nmessage\n"
            "made 20\n20240501T102030.456Z\n"
            "tries 1\n0\n"
            "crash 22\nCrash-Windows-1F2E3D4C\n"
            "webhook 7\ndefault\n"
            "body 13\n{\"text\":\"hi\"}\n"
            "end\n");
  Entry f = Filing("Crash-1", "/c/Crash-1", "/r/u/Crash-1");
  f.tries = 12;
  f.user = "jdoe";
  f.last_try = Utc(2024, 5, 2, 8, 0, 0, 5);
  f.last_error = "copy to /r/u/Crash-1 failed:\nno space left";
  EXPECT_EQ(EncodeEntry(f),
            "crashreport-outbox 2\n"
            "kind 6\nfiling\n"
            "made 20\n20240501T102030.456Z\n"
            "tries 2\n12\n"
            "crash 7\nCrash-1\n"
            "source 10\n/c/Crash-1\n"
            "destination 12\n/r/u/Crash-1\n"
            "user 4\njdoe\n"
            "last-try 20\n20240502T080000.005Z\n"
            "last-error 42\ncopy to /r/u/Crash-1 failed: no space left\n"
            "end\n");
}

// Entries written before the format had users and last tries are still read.
TEST(OutboxEntryTest, VersionOneIsStillRead) {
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

TEST(OutboxEntryTest, AFailedEntryWaitsLongerWithEachTry) {
  using std::chrono::hours;
  using std::chrono::minutes;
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
    Entry e = Message("Crash-1", "{}");
    e.tries = c.tries;
    e.last_try = last;
    EXPECT_EQ(NextTry(e), last + c.wait);
    EXPECT_FALSE(Due(e, last));
    EXPECT_FALSE(Due(e, last + c.wait - std::chrono::milliseconds(1)));
    EXPECT_TRUE(Due(e, last + c.wait));
    // A last try stamped by a clock that was ahead blocks the entry for no longer than its wait.
    EXPECT_FALSE(Due(e, last - c.wait + std::chrono::milliseconds(1)));
    EXPECT_TRUE(Due(e, last - c.wait));
    EXPECT_TRUE(Due(e, last - hours(24 * 365)));
  }
  // Never tried, or tried without a time (format version 1): due at once.
  Entry fresh = Message("Crash-1", "{}");
  EXPECT_EQ(Backoff(0), minutes(0));
  EXPECT_EQ(NextTry(fresh), fresh.made);
  EXPECT_TRUE(Due(fresh, fresh.made - hours(1)));
  Entry untimed = fresh;
  untimed.tries = 7;
  EXPECT_TRUE(Due(untimed, fresh.made));
  Entry timed_untried = fresh;
  timed_untried.last_try = last;
  EXPECT_TRUE(Due(timed_untried, last));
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
  filing_tried.user = "J Doe\n\xff";
  filing_tried.tries = 3;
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
  const Case cases[] = {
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

TEST(OutboxEntryTest, TheTimeIsKeptToTheMillisecond) {
  Entry e = Message("Crash", "{}");
  e.made = Utc(2024, 5, 1, 10, 20, 30, 456) + std::chrono::microseconds(789);
  platform::Result<Entry> back = DecodeEntry(EncodeEntry(e));
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->made, Utc(2024, 5, 1, 10, 20, 30, 456));
}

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
  const std::string head = "crashreport-outbox 2\n";
  const std::string common =
      "kind 7\nmessage\nmade 20\n20240501T102030.456Z\ntries 1\n0\n"
      "crash 7\nCrash-1\n";
  const std::string message = common + "webhook 7\ndefault\nbody 2\n{}\n";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "empty"},
      {"garbage", "\x01\x02garbage\n", "not an outbox entry"},
      {"another format", "crashreport-inbox 1\n", "not an outbox entry"},
      {"a version that is not a number", "crashreport-outbox one\nend\n", "not an outbox entry"},
      {"a newer version", "crashreport-outbox 3\n" + message + "end\n",
       "format version 3 is newer than 2"},
      {"a field of version 2 in version 1",
       "crashreport-outbox 1\n" + message + "last-error 1\nx\nend\n",
       "field \"last-error\" in format version 1"},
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<Entry> got = DecodeEntry(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.want);
  }
  // The common part with its own fields is whole.
  EXPECT_TRUE(DecodeEntry(head + message + "end\n").ok());
}

}  // namespace
}  // namespace outbox
