/*
 * Tests the crash-report webhook message. build_json turns a Message into a tab-indented JSON
 * body: a text and one attachment of short fields. AddNote and AddRollUp extend the text of a body
 * already built. RefusalText summarises an answer outside 2xx. ChooseWebhookUrl, OwnWebhook,
 * ResolveWebhook and WebhookUrl pick between the default and automation webhooks from the run's
 * flags and settings. Decode parses a body back and checks its fixed members, so most cases
 * compare what a reader of the channel sees rather than raw bytes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delivery.h"
#include "message.h"
#include "run_state.h"

namespace {

using crashreport::build_json;
using crashreport::Message;

// One attachment field as title and value; Decode checks the 'short' flag and does not keep it.
struct Field {
  std::string title;
  std::string value;
};

// The body's members as a reader of the channel gets them.
struct Decoded {
  std::string text;
  std::vector<Field> fields;
};

// Expects exactly four top-level members, the fixed username and icon, and one attachment whose
// only member is "fields". Each field has exactly title, value and short=true. A failed EXPECT
// lets decoding go on, while a missing member makes at() throw.
Decoded Decode(const std::string& body) {
  const nlohmann::json json = nlohmann::json::parse(body);
  Decoded decoded;
  EXPECT_EQ(json.size(), 4u);
  EXPECT_EQ(json.at("username"), "auto-crashreporter");
  EXPECT_EQ(json.at("icon_emoji"), ":ghost:");
  decoded.text = json.at("text").get<std::string>();
  const auto& attachments = json.at("attachments");
  EXPECT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments.at(0).size(), 1u);
  for (const auto& field : attachments.at(0).at("fields")) {
    EXPECT_EQ(field.size(), 3u);
    EXPECT_EQ(field.at("short"), true);
    decoded.fields.push_back(
        {field.at("title").get<std::string>(), field.at("value").get<std::string>()});
  }
  return decoded;
}

// The text build_json makes when there is a call stack: user and host in code spans, the link, and
// the stack in a fenced block. Callers pass the values already escaped as they must appear.
std::string Text(const std::string& user, const std::string& host, const std::string& url,
                 const std::string& callstack) {
  return "`" + user + "` on `" + host + "` crashed.  For more information copy <" + url +
         "|this link> and paste in browser. Callstack ```" + callstack + "```";
}

struct BodyCase {
  std::string name;
  Message msg;
  std::string text;  // the decoded "text"
  std::vector<Field> fields;
};

TEST(BuildJson, BodiesParseAndDecodeToTheIntendedText) {
  // In the C++ source each backslash in the path is written four times, so the value handed in
  // holds pairs of backslashes. ten_lines_read shows each pair read as one.
  const std::string ten_lines =
      "0x1 Editor!Foo::Bar() [C:\\\\src\\\\Foo.cpp:10]\n"
      "0x2 Editor!Baz()\n0x3 c\n0x4 d\n0x5 e\n0x6 f\n0x7 g\n0x8 h\n0x9 i\n0xa j";
  const std::string ten_lines_read =
      "0x1 Editor!Foo::Bar() [C:\\src\\Foo.cpp:10]\n"
      "0x2 Editor!Baz()\n0x3 c\n0x4 d\n0x5 e\n0x6 f\n0x7 g\n0x8 h\n0x9 i\n0xa j";
  // In these cases a build version "0" still gives a field, while an empty one drops it. An empty
  // call stack gives a sentence instead of a fence. Doubled backslashes collapse and lone ones
  // stay. Control characters come through JSON unchanged. '&', '<' and '>' become entities in the
  // text only, and the link is percent-encoded.
  const std::vector<BodyCase> cases = {
      {"with build version",
       {"", "jdoe", "WS-01", "frame", "1.2.3", "file:/srv/crashes/jdoe/C1"},
       Text("jdoe", "WS-01", "file:/srv/crashes/jdoe/C1", "frame"),
       {{"User", "jdoe"}, {"Host", "WS-01"}, {"BuildVersion", "1.2.3"}}},
      {"build version 0 is a value",
       {"", "jdoe", "WS-01", "frame", "0", "file:x"},
       Text("jdoe", "WS-01", "file:x", "frame"),
       {{"User", "jdoe"}, {"Host", "WS-01"}, {"BuildVersion", "0"}}},
      {"no report: two fields, and no code block but a sentence",
       {"", "jdoe", "WS-01", "", "", "file://fs/repo/jdoe/C1"},
       "`jdoe` on `WS-01` crashed.  For more information copy <file://fs/repo/jdoe/C1|this link> "
       "and paste in browser. No call stack was found.",
       {{"User", "jdoe"}, {"Host", "WS-01"}}},
      {"ten-line call stack with doubled backslashes",
       {"", "jdoe", "WS-01", ten_lines, "7", "file:x"},
       Text("jdoe", "WS-01", "file:x", ten_lines_read),
       {{"User", "jdoe"}, {"Host", "WS-01"}, {"BuildVersion", "7"}}},
      {"quotes and backslashes",
       {"", "j\"doe\\", "W\\S", "say \"hi\"", "1\"2\\", "file:a\"b"},
       Text("j\"doe\\", "W\\S", "file:a\"b", "say \"hi\""),
       {{"User", "j\"doe\\"}, {"Host", "W\\S"}, {"BuildVersion", "1\"2\\"}}},
      {"a lone backslash in the call stack stays one backslash",
       {"", "u", "h", "a\\b\\\\c\\", "", "file:x"},
       Text("u", "h", "file:x", "a\\b\\c\\"),
       {{"User", "u"}, {"Host", "h"}}},
      {"control characters",
       {"", "a\tb\rc", std::string("x\x01y\x1f", 4) + std::string(1, '\0') + "z", "l1\nl2\x7f",
        "\b\f", "file:x"},
       Text("a\tb\rc", std::string("x\x01y\x1f", 4) + std::string(1, '\0') + "z", "file:x",
            "l1\nl2\x7f"),
       {{"User", "a\tb\rc"},
        {"Host", std::string("x\x01y\x1f", 4) + std::string(1, '\0') + "z"},
        {"BuildVersion", "\b\f"}}},
      {"invalid UTF-8 becomes U+FFFD, valid UTF-8 stays",
       {"", "J\xc3\xb6rg", "h\xff", "\xe2\x82 cut \xf0\x9f\x92\xa5", "\xc0\xaf", "file:x"},
       Text("J\xc3\xb6rg", "h\xef\xbf\xbd", "file:x", "\xef\xbf\xbd cut \xf0\x9f\x92\xa5"),
       {{"User", "J\xc3\xb6rg"},
        {"Host", "h\xef\xbf\xbd"},
        {"BuildVersion", "\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"Slack's &, < and > are escaped in the text only",
       {"", "a&b", "<h>", "Array<Text>::Add & more", "<1>", "file://fs/a&b/<c>"},
       Text("a&amp;b", "&lt;h&gt;", "file://fs/a%26b/%3Cc%3E", "Array&lt;Text&gt;::Add &amp; more"),
       {{"User", "a&b"}, {"Host", "<h>"}, {"BuildVersion", "<1>"}}},
      {"template-like values are not expanded",
       {"{{.Url}}", "{{.Host}}", "{{if .User}}", "{{end}}", "}}", "file:{{"},
       Text("{{.Host}}", "{{if .User}}", "file:{{", "{{end}}"),
       {{"User", "{{.Host}}"}, {"Host", "{{if .User}}"}, {"BuildVersion", "}}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = build_json(c.msg);
    ASSERT_TRUE(body.ok()) << body.error().text;
    Decoded decoded;
    // Catches throws from parsing and from the at() lookups in Decode, and prints the body that
    // failed.
    ASSERT_NO_THROW(decoded = Decode(*body)) << *body;
    // Compared after JSON decoding, so how the body itself escapes does not matter here; the next
    // test checks the raw bytes.
    EXPECT_EQ(decoded.text, c.text);
    // Asserted first, so the loop can index both vectors by i.
    ASSERT_EQ(decoded.fields.size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(decoded.fields[i].title, c.fields[i].title);
      EXPECT_EQ(decoded.fields[i].value, c.fields[i].value);
    }
  }
}

// Plain values leave the template's text as it is, byte for byte, but for the line feeds of
// the call stack, which are written as \n.
TEST(BuildJson, PlainValuesKeepTheTemplateText) {
  const Message msg{"",      "jdoe",
                    "WS-01", "frame one\nframe two",
                    "1.0",   "file://fs/CrashReportRepository/jdoe/C1"};
  const std::string expected =
      "{\n"
      "\t\"username\": \"auto-crashreporter\",\n"
      "\t\"icon_emoji\": \":ghost:\",\n"
      "\t\"text\": \"`jdoe` on `WS-01` crashed.  For more information copy "
      "<file://fs/CrashReportRepository/jdoe/C1|this link> and paste in browser. Callstack "
      "```frame one\\nframe two```\",\n"
      "\t\"attachments\": [\n"
      "\t\t{\n"
      "\t\t\t\"fields\": [\n"
      "\t\t\t\t{\n"
      "\t\t\t\t\t\"title\": \"User\",\n"
      "\t\t\t\t\t\"value\": \"jdoe\",\n"
      "\t\t\t\t\t\"short\": true\n"
      "\t\t\t\t},\n"
      "\t\t\t\t{\n"
      "\t\t\t\t\t\"title\": \"Host\",\n"
      "\t\t\t\t\t\"value\": \"WS-01\",\n"
      "\t\t\t\t\t\"short\": true\n"
      "\t\t\t\t},\n"
      "\t\t\t\t{\n"
      "\t\t\t\t\t\"title\": \"BuildVersion\",\n"
      "\t\t\t\t\t\"value\": \"1.0\",\n"
      "\t\t\t\t\t\"short\": true\n"
      "\t\t\t\t}\n"
      "\t\t\t]\n"
      "\t\t}\n"
      "\t]\n"
      "}";
  const auto body = build_json(msg);
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_EQ(*body, expected);

  // Without a build version the block goes, its comma with it.
  Message without = msg;
  without.BuildVersion.clear();
  const auto short_body = build_json(without);
  ASSERT_TRUE(short_body.ok());
  const std::string block =
      ",\n"
      "\t\t\t\t{\n"
      "\t\t\t\t\t\"title\": \"BuildVersion\",\n"
      "\t\t\t\t\t\"value\": \"1.0\",\n"
      "\t\t\t\t\t\"short\": true\n"
      "\t\t\t\t}";
  std::string expected_short = expected;
  // If the block were missing from the full body, find would give npos and erase would throw,
  // failing loudly instead of comparing.
  expected_short.erase(expected_short.find(block), block.size());
  EXPECT_EQ(*short_body, expected_short);
}

// ---- What the run makes of the webhook: its choice, and a refusal's log line ----

// The characters of UTF-8 text.
std::size_t Characters(const std::string& text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a three-byte character
  // counts once.
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Notes stand after the call stack's closing fence, each on a line of its own, escaped as the
// rest of the text; a note added to a body already built reads as if the Message had carried it.
TEST(BuildJson, NotesFollowTheCallStackOnLinesOfTheirOwn) {
  const std::string base = Text("jdoe", "WS-01", "file:/srv/repo/jdoe/C1", "frame");
  struct Case {
    const char* name;
    std::vector<std::string> notes;
    std::string text;
  } cases[] = {
      {"no notes", {}, base},
      {"one note",
       {"The diagnostics tool failed: exit status 3"},
       base + "\nThe diagnostics tool failed: exit status 3"},
      {"two notes, markup escaped",
       {"Not filed yet: <why> & \"so\"; it will be filed", "second"},
       base + "\nNot filed yet: &lt;why&gt; &amp; \"so\"; it will be filed\nsecond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message msg{"", "jdoe", "WS-01", "frame", "7", "file:/srv/repo/jdoe/C1"};
    msg.Notes = c.notes;
    const auto body = build_json(msg);
    ASSERT_TRUE(body.ok()) << body.error().text;
    EXPECT_EQ(Decode(*body).text, c.text);
    // Only cases with notes can show that AddNote on a body built with one note fewer gives the
    // same body.
    if (c.notes.empty()) continue;
    // The same body built without its last note, and the note added afterwards.
    Message without = msg;
    without.Notes.pop_back();
    const auto earlier = build_json(without);
    ASSERT_TRUE(earlier.ok());
    // Compared byte for byte, so AddNote must escape and place the note exactly as build_json
    // does.
    EXPECT_EQ(crashreport::AddNote(*earlier, c.notes.back()), *body);
  }
}

// A body that build_json did not make (kept by hand in the outbox, or cut short) has no place for
// a note: it is left as it is, never made into something that is no JSON.
TEST(AddNote, LeavesABodyWithoutItsTextAlone) {
  // An empty string, a text that build_json would not have written, and a text string without its
  // closing quote; each must come back unchanged.
  for (const std::string& body :
       {std::string(), std::string(R"({"text":"kept"})"), std::string(R"({"text": "no end)")}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(crashreport::AddNote(body, "Not filed yet: x"), body);
  }
}

// Slack shows at most 40,000 characters of a message's text: a longer call stack is cut, and
// marked, so that the text keeps its link and its closing fence. Markup entities count as the
// characters they are written with.
TEST(BuildJson, TextStaysUnderTheChannelsLimit) {
  const std::string line(1000, 'x');
  const std::string ten_lines = [&] {
    std::string text;
    for (int i = 0; i < 10; ++i) text += (i ? "\n" : "") + line;
    return text;
  }();
  // Worked numbers: 10,000 '&' become 10,000 entities of 5 characters, 50,000. 30,000 three-byte
  // characters count 30,000, and 20,000 '<' as 4-character entities add 80,000, 110,000 in all.
  // 90,000 backslashes collapse in pairs to 45,000. Ten lines of 1,000 bytes plus 9 line feeds
  // make 10,009 characters and fit.
  struct Case {
    const char* name;
    std::string callstack;
    bool cut;
  } cases[] = {
      {"ten lines of 1,000 bytes fit", ten_lines, false},
      {"ten lines of '&' become 50,000 characters of entities", std::string(10000, '&'), true},
      {"characters beyond ASCII count once each",
       [] {
         std::string text;
         for (int i = 0; i < 30000; ++i) text += "\xE2\x82\xAC";  // €
         return text;
       }() +
           std::string(20000, '<'),
       true},
      {"doubled backslashes count once", std::string(90000, '\\'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message msg{"", "jdoe", "WS-01", c.callstack, "77", "file:/srv/repo/jdoe/C1"};
    const auto body = build_json(msg);
    ASSERT_TRUE(body.ok()) << body.error().text;
    const Decoded decoded = Decode(*body);
    // Counted in the decoded text, where entities stay as the characters they are written with.
    EXPECT_LT(Characters(decoded.text), 40000u);
    EXPECT_EQ(decoded.text.rfind("`jdoe` on `WS-01` crashed.  For more information copy "
                                 "<file:/srv/repo/jdoe/C1|this link>",
                                 0),
              0u);
    // A cut stack ends in the cut mark just before the closing fence; an uncut one ends in its
    // last 1,000-byte line.
    const std::string end = c.cut ? "\xE2\x80\xA6```" : line + "```";
    EXPECT_EQ(decoded.text.substr(decoded.text.size() - end.size()), end);
    if (c.cut) {
      // The cut keeps the text within 100 characters of the limit, so no more is thrown away than
      // must be.
      EXPECT_GT(Characters(decoded.text), 39900u);
    }
  }
}

TEST(RefusalText, OnlyForAnswersOtherThan2xx) {
  struct Case {
    int status;
    std::string status_text;
    std::string body;
    std::optional<std::string> text;
  };
  const std::string prefix = "webhook refused the message: ";
  // Answers in 2xx give nullopt, 199 included as outside it. Any other gives the status text, then
  // a blank and the body, unless the body is empty. In the body CR, LF, tab and DEL each become a
  // blank, and it is cut to 200 bytes: 150 + 100 bytes become 150 + 50. After 199 'a' bytes a
  // two-byte character would take bytes 200 and 201, so it goes. After 198 it ends at byte 200 and
  // stays.
  const std::vector<Case> cases = {
      {200, "200 OK", "ok", std::nullopt},
      {204, "204 No Content", "", std::nullopt},
      {299, "299 Custom", "x", std::nullopt},
      {199, "199 Odd", "", prefix + "199 Odd"},
      {307, "307 Temporary Redirect", "moved", prefix + "307 Temporary Redirect moved"},
      {400, "400 Bad Request", "invalid_payload", prefix + "400 Bad Request invalid_payload"},
      {404, "404 Not Found", "", prefix + "404 Not Found"},
      {500, "500 Internal Server Error", "line one\r\nline\ttwo\x7f",
       prefix + "500 Internal Server Error line one  line two "},
      {503, "503 Service Unavailable", std::string(150, 'a') + std::string(100, 'b'),
       prefix + "503 Service Unavailable " + std::string(150, 'a') + std::string(50, 'b')},
      // A character cut in two by the 200-byte limit is left out.
      {429, "429 Too Many Requests", std::string(199, 'a') + "\xc3\xa9tail",
       prefix + "429 Too Many Requests " + std::string(199, 'a')},
      {429, "429 Too Many Requests", std::string(198, 'a') + "\xc3\xa9tail",
       prefix + "429 Too Many Requests " + std::string(198, 'a') + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_text);
    platform::http::Response response;
    response.status = c.status;
    response.status_text = c.status_text;
    response.body = c.body;
    EXPECT_EQ(crashreport::RefusalText(response), c.text);
  }
}

TEST(ChooseWebhookUrl, ByTheThreeOptions) {
  struct Case {
    bool automation;
    bool unattended;
    bool null_rhi;
    std::string url;
  };
  const std::string def = "https://hooks.example/services/T/B/default";
  const std::string aut = "https://hooks.example/services/T/B/automation";
  // In these rows each flag alone, and all three together, choose the automation URL; only all
  // three off keeps the default.
  const std::vector<Case> cases = {
      {false, false, false, def}, {true, false, false, aut}, {false, true, false, aut},
      {false, false, true, aut},  {true, true, true, aut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.automation) + std::to_string(c.unattended) +
                 std::to_string(c.null_rhi));
    crashreport::RunState run;
    run.settings.default_webhook_url = def;
    run.settings.automation_webhook_url = aut;
    run.isAutomationTest = c.automation;
    run.isUnattended = c.unattended;
    run.isNullRhi = c.null_rhi;
    const auto url = crashreport::ChooseWebhookUrl(run);
    ASSERT_TRUE(url.ok()) << url.error().text;
    EXPECT_EQ(*url, c.url);
  }
}

TEST(ChooseWebhookUrl, UnsetUrlNamesTheSetting) {
  crashreport::RunState run;
  run.settings.automation_webhook_url = "https://hooks.example/a";
  // Only the automation URL is set and no flag is on, so the missing default is reported, with
  // where to set it.
  auto url = crashreport::ChooseWebhookUrl(run);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().text,
            "no webhook URL configured: set default_webhook_url in crashreport.ini or "
            "CRASHREPORT_DEFAULT_WEBHOOK_URL");
  // An automation crash with neither webhook set names the default one, where it would go.
  run.settings.automation_webhook_url.clear();
  run.isNullRhi = true;
  url = crashreport::ChooseWebhookUrl(run);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().text,
            "no webhook URL configured: set default_webhook_url in crashreport.ini or "
            "CRASHREPORT_DEFAULT_WEBHOOK_URL");
  // slack_post stops there, before sending anything.
  const auto posted = crashreport::slack_post(run, "{}");
  // slack_post gives the very error ChooseWebhookUrl gave.
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().text, url.error().text);
}

// With no automation webhook, automation, unattended and nullrhi crashes go to the default one,
// and that is the webhook their kept entry records.
TEST(ChooseWebhookUrl, AutomationFallsBackToTheDefaultWebhook) {
  using outbox::Webhook;
  struct Case {
    const char* name;
    bool automation_run;
    std::string automation_url;
    Webhook own;
  };
  const std::string def = "https://hooks.example/services/T/B/default";
  const std::string aut = "https://hooks.example/services/T/B/automation";
  const Case cases[] = {
      {"automation run, no automation webhook", true, "", Webhook::default_webhook},
      {"automation run, automation webhook set", true, aut, Webhook::automation},
      {"ordinary run, no automation webhook", false, "", Webhook::default_webhook},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    crashreport::RunState run;
    run.settings.default_webhook_url = def;
    run.settings.automation_webhook_url = c.automation_url;
    // isUnattended alone stands for an automation run here, as one of the three flags.
    run.isUnattended = c.automation_run;
    // With an empty automation URL the recorded webhook falls back to the default, so a kept entry
    // names where it was really sent.
    EXPECT_EQ(crashreport::OwnWebhook(run), c.own);
    const auto url = crashreport::ChooseWebhookUrl(run);
    ASSERT_TRUE(url.ok()) << url.error().text;
    EXPECT_EQ(*url, c.own == Webhook::automation ? aut : def);
    // An entry an earlier run kept for the automation webhook goes where a new one would.
    EXPECT_EQ(crashreport::ResolveWebhook(run.settings, Webhook::automation),
              c.automation_url.empty() ? Webhook::default_webhook : Webhook::automation);
    // A kept automation entry resolves to the default URL once no automation URL is set.
    const auto kept_url = crashreport::WebhookUrl(run.settings, Webhook::automation);
    ASSERT_TRUE(kept_url.ok());
    EXPECT_EQ(*kept_url, c.automation_url.empty() ? def : aut);
  }
}

}  // namespace

namespace {

// The link's address: the blank, '%', '|', '<', '>' and '&' percent-encoded, nothing else.
TEST(LinkAddress, EncodesWhatBreaksALinkAndNothingElse) {
  // Worked examples: the blank becomes %20, '|' %7C, '<' %3C, '>' %3E, '&' %26 and '%' %25, so an
  // existing "%20" turns into "%2520". '#', ';', brackets, parentheses, '+', '\'' and bytes beyond
  // ASCII stay as they are.
  const struct {
    std::string address;
    std::string encoded;
  } cases[] = {
      {"file:/srv/repo/jdoe/C1", "file:/srv/repo/jdoe/C1"},
      {"file:/srv/repo/jdoe/Crash 1", "file:/srv/repo/jdoe/Crash%201"},
      {"file:/r/a|b<c>d", "file:/r/a%7Cb%3Cc%3Ed"},
      {"file:/r/R&D 100%", "file:/r/R%26D%20100%25"},
      {"file:/r/%20", "file:/r/%2520"},  // a '%' already there is encoded too
      {"file://fs/share/j.doe/C#1;[x]=(y)+'z'", "file://fs/share/j.doe/C#1;[x]=(y)+'z'"},
      {"file:C:/Game/Saved/Crashes/\xc3\xa9t\xc3\xa9",
       "file:C:/Game/Saved/Crashes/\xc3\xa9t\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(crashreport::LinkAddress(c.address), c.encoded);
  }
}

// The link in the body's text, decoded: encoded, and without Slack's entities.
TEST(BuildJson, TheLinkCarriesTheEncodedAddress) {
  // Every character here that could break the link is percent-encoded, so the link in the text
  // carries no entities.
  const Message msg{"", "jdoe", "WS-01", "frame", "1", "file:/r/jdoe/R&D <2> | 100%"};
  const auto body = build_json(msg);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(Decode(*body).text,
            Text("jdoe", "WS-01", "file:/r/jdoe/R%26D%20%3C2%3E%20%7C%20100%25", "frame"));
}

// A call stack of nothing but blanks and line breaks is none: the sentence stands where the code
// block would be, and the notes follow it as they follow a call stack.
TEST(BuildJson, NoCallStackIsSaidAndTheNotesFollow) {
  const std::string start =
      "`jdoe` on `WS-01` crashed.  For more information copy <file:x|this link> and paste in "
      "browser. ";
  // Only blanks, tabs, CR and LF make an empty stack. A stack with a frame keeps its own leading
  // and trailing line feeds inside the fence.
  const struct {
    std::string name;
    std::string callstack;
    std::vector<std::string> notes;
    std::string text;
  } cases[] = {
      {"empty", "", {}, start + "No call stack was found."},
      {"only line feeds", "\n\n", {}, start + "No call stack was found."},
      {"blanks, tabs and CRs", " \t\r\n ", {}, start + "No call stack was found."},
      {"a tool failure",
       "",
       {"The diagnostics tool failed: exit status 3"},
       start + "No call stack was found.\nThe diagnostics tool failed: exit status 3"},
      {"a frame is a call stack", "\nframe\n", {}, start + "Callstack ```\nframe\n```"},
      {"a frame with a note",
       "frame",
       {"Not filed yet: x."},
       start + "Callstack ```frame```\nNot filed yet: x."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message msg{"", "jdoe", "WS-01", c.callstack, "", "file:x"};
    msg.Notes = c.notes;
    const auto body = build_json(msg);
    ASSERT_TRUE(body.ok()) << body.error().text;
    EXPECT_EQ(Decode(*body).text, c.text);
  }
  // A note added to a body kept before it was known goes after the sentence too.
  const auto body = build_json(Message{"", "jdoe", "WS-01", "", "", "file:x"});
  ASSERT_TRUE(body.ok());
  // The note goes after the sentence on a line of its own, as in the "a tool failure" case built
  // with the note.
  EXPECT_EQ(Decode(crashreport::AddNote(*body, "Not filed yet: y.")).text,
            start + "No call stack was found.\nNot filed yet: y.");
}

}  // namespace

namespace {

// A roll-up with one fixed span, so the cases differ only in counts and builds.
crashreport::RollUpMessage RollUp(std::size_t more, std::size_t machines,
                                  std::vector<std::string> builds) {
  crashreport::RollUpMessage rollup;
  rollup.more = more;
  rollup.machines = machines;
  // Split in two literals so the hex escape ends before the digits "14", which would otherwise be
  // read as part of it.
  rollup.span =
      "14:02\xE2\x80\x93"
      "14:12 UTC";
  rollup.builds = std::move(builds);
  return rollup;
}

TEST(RollUpMessageTest, TheFirstLine) {
  struct Case {
    crashreport::RollUpMessage rollup;
    std::string want;
  };
  // A count of one takes the singular "crash", "machine" and "build". No builds drop the build
  // part. Seven builds show the first five and "2 more".
  const Case cases[] = {
      {RollUp(37, 21, {"4711", "4712"}),
       "37 more crashes with this call stack on 21 machines, 14:02\xE2\x80\x93"
       "14:12 UTC, builds 4711, 4712"},
      {RollUp(1, 1, {"4711"}),
       "1 more crash with this call stack on 1 machine, 14:02\xE2\x80\x93"
       "14:12 UTC, build 4711"},
      {RollUp(2, 2, {}),
       "2 more crashes with this call stack on 2 machines, 14:02\xE2\x80\x93"
       "14:12 UTC"},
      {RollUp(9, 3, {"1", "2", "3", "4", "5", "6", "7"}),
       "9 more crashes with this call stack on 3 machines, 14:02\xE2\x80\x93"
       "14:12 UTC, builds 1, 2, 3, 4, 5 and 2 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(crashreport::RollUpLine(c.rollup), c.want);
  }
}

// Every value from the share is escaped for its place: the body is JSON, and no value can make
// markup of its own in the channel.
TEST(RollUpMessageTest, ValuesFromTheShareAreEscaped) {
  // A build value written as Slack markup must reach the text as entities, not as markup.
  crashreport::RollUpMessage rollup = RollUp(12, 2, {"<!channel>"});
  rollup.top_frame = R"(Game!List<Item>::Add() [C:\Src\List.h:3])";
  // Twelve users and twelve links, each with quotes, '&', '<', '>' or '|', to test escaping as
  // well as the cap on how many are listed.
  for (int i = 0; i < 12; ++i) rollup.users.push_back("u" + std::to_string(i) + "\"&<b>");
  for (int i = 0; i < 12; ++i) {
    rollup.links.emplace_back("file:/srv/repo/a b|<c>/C" + std::to_string(i),
                              "C|<" + std::to_string(i));
  }
  const std::string body = crashreport::BuildRollUpJson(rollup);
  const nlohmann::json parsed = nlohmann::json::parse(body);
  const std::string text = parsed.at("text").get<std::string>();
  EXPECT_EQ(text.find("<!channel>"), std::string::npos) << text;
  EXPECT_NE(text.find(", build &lt;!channel&gt;"), std::string::npos) << text;
  EXPECT_NE(text.find("Top frame: `Game!List&lt;Item&gt;::Add() [C:\\Src\\List.h:3]`"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("`u0\"&amp;&lt;b&gt;`"), std::string::npos) << text;
  // Ten users are shown and the other two counted before the Links line starts.
  EXPECT_NE(text.find("and 2 more\nLinks: "), std::string::npos) << text;
  // The link address is percent-encoded as LinkAddress does it, while the label only gets '<' as
  // an entity and keeps its '|'.
  EXPECT_NE(text.find("<file:/srv/repo/a%20b%7C%3Cc%3E/C0|C|&lt;0>"), std::string::npos) << text;
  // Links C0 to C9 appear; C10 and C11 are counted in the closing "and 2 more".
  EXPECT_EQ(text.find("/C10|"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" and 2 more")) << text;
}

TEST(RollUpMessageTest, ALateFullMessageCarriesTheCount) {
  crashreport::Message msg{"", "jdoe", "WS-01", "Game!Actor::Tick()", "4711", "file:/r/C1", {}};
  platform::Result<std::string> body = crashreport::build_json(msg);
  ASSERT_TRUE(body.ok());
  const std::string full = crashreport::AddRollUp(*body, RollUp(3, 2, {"4711"}));
  const nlohmann::json parsed = nlohmann::json::parse(full);
  const std::string text = parsed.at("text").get<std::string>();
  EXPECT_TRUE(text.starts_with("`jdoe` on `WS-01` crashed.")) << text;
  // The roll-up line follows the call stack's fence on a line of its own.
  EXPECT_TRUE(
      text.ends_with("```\n3 more crashes with this call stack on 2 machines, "
                     "14:02\xE2\x80\x93"
                     "14:12 UTC, build 4711"))
      << text;
  // The attachments are left as build_json made them; only the text grows.
  EXPECT_EQ(parsed.at("attachments"), nlohmann::json::parse(*body).at("attachments"));
}

}  // namespace
