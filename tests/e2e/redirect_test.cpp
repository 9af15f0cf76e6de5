// End-to-end tests of the program's answer to a webhook that redirects: 301, 302, 307 and 308
// send the POST again with its body to the new location; a 303 says the POST was taken, and goes
// on as a GET without a body, whose failure is only logged,
// over http and https, to the same server or another; a redirect without a Location is taken
// as described in the README.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "param_name.h"
#include "receiver.h"

namespace {

using harness::ProgramPath;
using harness::Workspace;
using receiver::Certificate;
using receiver::ReadRecords;

constexpr const char* kLanding = "/landed/here";

struct Hop {
  const char* name = "";
  int code = 0;
  Certificate certificate = Certificate::none;  // the webhook's server
  bool to_other_server = false;  // the Location names another server, with the test certificate
  bool has_location = true;
  // What reaches the new location: the POST again with its body, or a GET without one; nothing
  // when the redirect is not followed.
  enum class Then { post, get, nothing } then = Then::post;
  int exit_code = 0;
  std::string err = {};  // a piece of standard error; BASE stands for the webhook's server
};

std::ostream& operator<<(std::ostream& out, const Hop& hop) { return out << hop.name; }

const Hop kHops[] = {
    {.name = "301 over http", .code = 301},
    {.name = "302 over http", .code = 302},
    {.name = "303 over http", .code = 303, .then = Hop::Then::get},
    {.name = "307 over http", .code = 307},
    {.name = "308 over http", .code = 308},
    {.name = "301 over https", .code = 301, .certificate = Certificate::trusted},
    {.name = "302 over https", .code = 302, .certificate = Certificate::trusted},
    {.name = "303 over https",
     .code = 303,
     .certificate = Certificate::trusted,
     .then = Hop::Then::get},
    {.name = "301 from http to another server over https", .code = 301, .to_other_server = true},
    {.name = "302 from http to another server over https", .code = 302, .to_other_server = true},
    {.name = "307 over https", .code = 307, .certificate = Certificate::trusted},
    {.name = "308 over https", .code = 308, .certificate = Certificate::trusted},
    {.name = "307 from http to another server over https", .code = 307, .to_other_server = true},
    {.name = "308 from https to another server",
     .code = 308,
     .certificate = Certificate::trusted,
     .to_other_server = true},
    {.name = "303 from http to another server over https",
     .code = 303,
     .to_other_server = true,
     .then = Hop::Then::get},
    {.name = "302 without Location",
     .code = 302,
     .has_location = false,
     .then = Hop::Then::nothing,
     .exit_code = 2,
     .err = "panic: Post \"BASE\": 302 response missing Location header"},
    {.name = "303 without Location",
     .code = 303,
     .has_location = false,
     .then = Hop::Then::nothing},
    {.name = "307 without Location",
     .code = 307,
     .has_location = false,
     .then = Hop::Then::nothing,
     .exit_code = 1,
     .err = "webhook refused it: 307 Temporary Redirect moved"},
    {.name = "308 without Location",
     .code = 308,
     .has_location = false,
     .then = Hop::Then::nothing,
     .exit_code = 1,
     .err = "webhook refused it: 308 Permanent Redirect moved"},
};

std::optional<std::string> HeaderValue(const nlohmann::json& record, const std::string& name) {
  for (const auto& header : record.at("headers")) {
    if (header.at(0) == name) return header.at(1).get<std::string>();
  }
  return std::nullopt;
}

class Redirects : public ::testing::TestWithParam<Hop> {};

TEST_P(Redirects, FollowedAsTheCodeSays) {
  const Hop& hop = GetParam();
  if (hop.certificate != Certificate::none || hop.to_other_server) {
    if (const std::string why = harness::WhyNoTrustedTls(); !why.empty()) GTEST_SKIP() << why;
  }
  receiver::Receivers receivers;
  const receiver::Server webhook = receivers.Start("ok", hop.certificate);
  std::optional<receiver::Server> other;
  if (hop.to_other_server) other = receivers.Start("ok", Certificate::trusted);
  const receiver::Server& landing = other ? *other : webhook;

  std::string url = webhook.base + "/redirect/" + std::to_string(hop.code);
  if (hop.has_location) url += "?to=" + (other ? other->base : "") + kLanding;
  Workspace ws;
  const auto result =
      harness::RunProgram(ws, {ProgramPath(ws.crash_dir)},
                          {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", url},
                           {"SSL_CERT_FILE", receiver::TestCertificates() + "/ca.pem"},
                           {"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "20"}});

  EXPECT_EQ(result.exit_code, hop.exit_code) << testutil::Clip(result.err);
  if (!hop.err.empty()) {
    std::string err = hop.err;
    if (const auto at = err.find("BASE"); at != std::string::npos) err.replace(at, 4, webhook.base);
    EXPECT_NE(result.err.find(err), std::string::npos) << testutil::Clip(result.err);
  }

  // The webhook got the POST with the message.
  const auto first = ReadRecords(webhook.record);
  ASSERT_GE(first.size(), 1u);
  EXPECT_EQ(first[0].at("method"), "POST");
  const std::string body = first[0].at("body");
  EXPECT_NE(body.find("\"username\""), std::string::npos) << body;

  const auto landed = ReadRecords(landing.record);
  const std::size_t before = other ? 0 : 1;  // the webhook's own request comes first
  if (hop.then == Hop::Then::nothing) {
    EXPECT_EQ(landed.size(), before);
    return;
  }
  ASSERT_EQ(landed.size(), before + 1);
  const auto& again = landed[before];
  EXPECT_EQ(again.at("target"), kLanding);
  // The first request's headers go along, Content-Type included; no Referer.
  EXPECT_EQ(HeaderValue(again, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderValue(again, "Referer"), std::nullopt);
  if (hop.then == Hop::Then::post) {
    EXPECT_EQ(again.at("method"), "POST");
    EXPECT_EQ(again.at("body"), body);
    EXPECT_EQ(HeaderValue(again, "Content-Length"), std::to_string(body.size()));
  } else {
    EXPECT_EQ(again.at("method"), "GET");
    EXPECT_EQ(again.at("body_length"), 0);
    EXPECT_EQ(HeaderValue(again, "Content-Length"), std::nullopt);
  }
  // The response line is the landing's answer; after a 303, the 303's own, since the POST was
  // taken there.
  const std::string line = hop.code == 303 ? "\n&{303 See Other 303 HTTP/1.1 1 1 map["
                                           : "\n&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[2] ";
  EXPECT_NE(result.out.find(line), std::string::npos) << testutil::Clip(result.out);
}

INSTANTIATE_TEST_SUITE_P(EveryCode, Redirects, ::testing::ValuesIn(kHops), testutil::RowName());

// A 303 says the webhook took the POST: whatever becomes of the GET after it, the message is
// delivered, the run ends with status 0, and neither the run nor a later pass sends it again.
TEST(SeeOther, TheMessageIsDeliveredWhateverTheGetAfterItMeets) {
  receiver::Receivers receivers;
  const receiver::Server webhook = receivers.Start("ok");
  const std::string closed = "http://127.0.0.1:" + receivers.ClosedPort();
  struct Case {
    const char* name;
    std::string location;  // "" for none
    const char* logged;    // what the log says of the GET; "" for nothing
  } cases[] = {
      {"the GET answered 404", "/status/404", "GET answered 404 Not Found"},
      {"the GET answered 500", "/status/500", "GET answered 500 Internal Server Error"},
      {"the GET could not connect", closed + "/gone", "Get \"http://127.0.0.1:"},
      {"no Location: no GET", "", ""},
  };
  std::size_t posts_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = webhook.base + "/redirect/303";
    if (!c.location.empty()) url += "?to=" + c.location;
    Workspace ws;
    const harness::EnvChanges env = {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", url},
                                     {"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "20"}};
    const auto result = harness::RunProgram(ws, {ProgramPath(ws.crash_dir)}, env);
    EXPECT_EQ(result.exit_code, 0) << testutil::Clip(result.err);
    EXPECT_NE(result.out.find("\n&{303 See Other 303 "), std::string::npos)
        << testutil::Clip(result.out);
    const std::string said =
        "the webhook took the message (303 See Other); the request that "
        "followed failed: ";
    if (*c.logged == '\0') {
      EXPECT_EQ(result.err.find(said), std::string::npos) << testutil::Clip(result.err);
    } else {
      EXPECT_NE(result.err.find(said + c.logged), std::string::npos) << testutil::Clip(result.err);
    }
    const auto after_run = ReadRecords(webhook.record);
    std::size_t posts = 0;
    for (const auto& record : after_run) posts += record.at("method") == "POST" ? 1 : 0;
    EXPECT_EQ(posts, posts_before + 1);
    // Nothing is kept: a later pass sends nothing.
    const auto pass = harness::RunProgram(ws, {"--send-outbox"}, env);
    EXPECT_EQ(pass.exit_code, 0) << testutil::Clip(pass.err);
    std::size_t posts_after = 0;
    for (const auto& record : ReadRecords(webhook.record)) {
      posts_after += record.at("method") == "POST" ? 1 : 0;
    }
    EXPECT_EQ(posts_after, posts);
    posts_before = posts;
  }
}

}  // namespace
