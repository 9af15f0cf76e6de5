// End-to-end tests of the built program: from the crash folder to the message the webhook
// receives, with the webhook stand-in (tests/support/webhook_server.py) on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "receiver.h"

namespace {

using harness::ProgramPath;
using harness::RunProgram;
using harness::Workspace;
using nlohmann::json;

// Webhook paths as the service gives them: the last piece is the secret.
constexpr const char* kDefaultPath = "/services/T0DEFAULT/B0DEFAULT/default-SECRET-tok";
constexpr const char* kAutomationPath = "/services/T0AUTOMAT/B0AUTOMAT/automation-SECRET-tok";

// Neither the webhook's path nor its token shows anywhere in the run's output.
void ExpectNoSecret(const harness::ProcessResult& result) {
  for (const std::string* text : {&result.out, &result.err}) {
    EXPECT_EQ(text->find("SECRET"), std::string::npos) << *text;
    EXPECT_EQ(text->find("/services"), std::string::npos) << *text;
  }
}

using receiver::ReadRecords;
using receiver::Server;

class DeliveryTest : public ::testing::Test {
 protected:
  Server StartWebhook(const std::string& mode = "ok",
                      receiver::Certificate certificate = receiver::Certificate::none) {
    return servers_.Start(mode, certificate);
  }

  // Both webhooks on `server`, the test CA trusted, no proxy.
  static harness::EnvChanges Webhooks(const Server& server, harness::EnvChanges more = {}) {
    harness::EnvChanges env = {
        {"CRASHREPORT_DEFAULT_WEBHOOK_URL", server.base + kDefaultPath},
        {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", server.base + kAutomationPath},
        {"SSL_CERT_FILE", std::nullopt},
        {"SSL_CERT_DIR", std::nullopt},
    };
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // For the native program: SSL_CERT_FILE naming the test authority. The Windows program under
  // Wine trusts it through the system's bundle (harness::WineTlsSetup) and reads no such
  // variable.
  static std::pair<std::string, std::optional<std::string>> TrustTheTestAuthority() {
    return {"SSL_CERT_FILE", receiver::TestCertificates() + "/ca.pem"};
  }

  receiver::Receivers servers_;
};

TEST_F(DeliveryTest, WebhookChosenByTheOptions) {
  Server server = StartWebhook();
  struct Case {
    std::vector<std::string> options;
    std::string path;
  };
  const std::vector<Case> cases = {
      {{}, kDefaultPath},
      {{"-BuildVersion=12"}, kDefaultPath},
      {{"-AutomationTest"}, kAutomationPath},
      {{"-Unattended"}, kAutomationPath},
      {{"-nullrhi"}, kAutomationPath},
      {{"-AutomationTest=false", "-Unattended=false"}, kDefaultPath},
  };
  std::size_t received = 0;
  for (const auto& c : cases) {
    std::string name;
    for (const auto& option : c.options) name += option + " ";
    SCOPED_TRACE(name);
    Workspace ws;
    std::vector<std::string> args = {ProgramPath(ws.crash_dir)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto result = RunProgram(ws, args, Webhooks(server));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto records = ReadRecords(server.record);
    ASSERT_EQ(records.size(), ++received);
    EXPECT_EQ(records.back().at("method"), "POST");
    EXPECT_EQ(records.back().at("target"), c.path);
    EXPECT_NE(result.out.find("\n&{200 OK 200 HTTP/1.1 1 1 map["), std::string::npos) << result.out;
    ExpectNoSecret(result);
  }
}

TEST_F(DeliveryTest, WholeJobFromCrashFolderToMessage) {
  if (const std::string why = harness::WhyNoTrustedTls(); !why.empty()) GTEST_SKIP() << why;
  Server server = StartWebhook("ok", receiver::Certificate::trusted);
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP dump bytes");
  harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
  harness::WriteFile(ws.crash_dir + "/Logs/Launch.log", "the launcher's log\n");
  const std::string report = ws.root / "report.txt";
  harness::WriteFile(report,
                     "Crash in Game\n<CALLSTACK START>\nArray<Text>::Add() [C:\\Src\\A.cpp]\n"
                     "Game::Tick() & more\n<CALLSTACK END>\n");

  const auto result = RunProgram(
      ws, {ProgramPath(ws.crash_dir), "-BuildVersion=4711"},
      Webhooks(server, {{"STANDIN_REPORT", ProgramPath(report)}, TrustTheTestAuthority()}));
  ASSERT_EQ(result.exit_code, 0) << result.err;

  // The copy is in the repository, without the dump.
  const std::string copy = ws.repository + "/jdoe/C1";
  EXPECT_EQ(harness::ReadFile(copy + "/Game.log"), "the game's log\n");
  EXPECT_EQ(harness::ReadFile(copy + "/Logs/Launch.log"), "the launcher's log\n");
  EXPECT_FALSE(harness::Exists(copy + "/Game.dmp"));

  // The message: well-formed, naming the copy, with the call stack as the report has it.
  const auto records = ReadRecords(server.record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("target"), kDefaultPath);
  const json body = json::parse(records[0].at("body").get<std::string>());
  const std::string text = body.at("text");
  std::string link = "file:" + ProgramPath(copy);
  std::replace(link.begin(), link.end(), '\\', '/');
  EXPECT_EQ(text, "`jdoe` on `" + harness::ExpectedHostName() +
                      "` crashed.  For more information copy <" + link +
                      "|this link> and paste in browser. Callstack ```\n"
                      "Array&lt;Text&gt;::Add() [C:\\Src\\A.cpp]\nGame::Tick() &amp; more\n```");
  const auto& fields = body.at("attachments").at(0).at("fields");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].at("value"), "jdoe");
  EXPECT_EQ(fields[1].at("value"), harness::ExpectedHostName());
  EXPECT_EQ(fields[2].at("title"), "BuildVersion");
  EXPECT_EQ(fields[2].at("value"), "4711");

  // Standard output: the option echo, the crash summary and the response line, in that order.
  const auto echo = result.out.find("We got flags buildVersion: 4711 isAutomationTest: false\n");
  const auto summary = result.out.find("\n{\nArray<Text>::Add() [C:\\\\Src\\\\A.cpp]\n");
  const auto line = result.out.find("\n&{200 OK 200 HTTP/1.1 1 1 map[");
  ASSERT_NE(echo, std::string::npos) << result.out;
  ASSERT_NE(summary, std::string::npos) << result.out;
  ASSERT_NE(line, std::string::npos) << result.out;
  EXPECT_LT(echo, summary);
  EXPECT_LT(summary, line);
  EXPECT_EQ(result.out.back(), '\n');
  // Over TLS, as the response line tells.
  EXPECT_NE(result.out.find(" {request} {tls}}\n"), std::string::npos) << result.out;
  ExpectNoSecret(result);
}

// A run whose webhook's certificate is refused: a fatal stop before anything was sent, the
// message kept for a later run.
void ExpectCertificateRefused(const harness::ProcessResult& result, const Server& server) {
  EXPECT_EQ(result.exit_code, 2) << result.err;
  EXPECT_NE(result.err.find("panic: Post \"" + server.base + "\": "), std::string::npos)
      << result.err;
  // libcurl names the certificate's fault; Wine's WinHTTP tells of its secure channel only.
  const std::string cause = harness::ProgramIsWindows()
                                ? "An error occurred in the secure channel support"
                                : "certificate";
  EXPECT_NE(result.err.find(cause), std::string::npos) << result.err;
  EXPECT_TRUE(ReadRecords(server.record).empty());
  EXPECT_NE(result.err.find("message kept in the outbox"), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("&{"), std::string::npos) << result.out;
  ExpectNoSecret(result);
}

TEST_F(DeliveryTest, UntrustedCertificateIsFatal) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "the Windows program's runs trust the test authority through the system's "
                    "bundle; CertificateOfAnotherAuthorityOrHostIsFatal covers the refusals";
  }
  Server server = StartWebhook("ok", receiver::Certificate::trusted);
  Workspace ws;
  const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, Webhooks(server));
  ExpectCertificateRefused(result, server);
}

// With the test authority trusted: a certificate that another authority signed, or one made for
// another host name.
TEST_F(DeliveryTest, CertificateOfAnotherAuthorityOrHostIsFatal) {
  if (const std::string why = harness::WhyNoTrustedTls(); !why.empty()) GTEST_SKIP() << why;
  for (const auto certificate :
       {receiver::Certificate::unknown_ca, receiver::Certificate::other_host}) {
    SCOPED_TRACE(certificate == receiver::Certificate::unknown_ca ? "another authority"
                                                                  : "another host name");
    Server server = StartWebhook("ok", certificate);
    Workspace ws;
    const auto result =
        RunProgram(ws, {ProgramPath(ws.crash_dir)}, Webhooks(server, {TrustTheTestAuthority()}));
    ExpectCertificateRefused(result, server);
  }
}

TEST_F(DeliveryTest, HttpsThroughTheProxysTunnel) {
  if (const std::string why = harness::WhyNoTrustedTls(); !why.empty()) GTEST_SKIP() << why;
  Server server = StartWebhook("ok", receiver::Certificate::trusted);
  Server proxy = servers_.StartProxy();
  Workspace ws;
  const auto tunnelled =
      RunProgram(ws, {ProgramPath(ws.crash_dir)},
                 Webhooks(server, {{"HTTPS_PROXY", proxy.base}, TrustTheTestAuthority()}));
  EXPECT_EQ(tunnelled.exit_code, 0) << tunnelled.err;
  // The proxy saw only the tunnel's destination; the server got the message through it.
  const auto seen = ReadRecords(proxy.record);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("method"), "CONNECT");
  const std::string host = server.base.substr(std::string("https://").size());
  EXPECT_EQ(seen[0].at("target"), host);
  auto records = ReadRecords(server.record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("method"), "POST");
  // Wine's WinHTTP writes the whole URL in the request line within the tunnel too, a form that
  // servers must accept; libcurl and Windows write the path.
  EXPECT_EQ(records[0].at("target"),
            (harness::ProgramIsWindows() ? server.base : std::string()) + kDefaultPath);
  // The answer is the server's, not the proxy's "200 Connection established".
  EXPECT_NE(tunnelled.out.find("\n&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[2] "),
            std::string::npos)
      << tunnelled.out;
  ExpectNoSecret(tunnelled);

  // An exception in NO_PROXY goes straight to the server.
  const auto direct = RunProgram(ws, {ProgramPath(ws.crash_dir)},
                                 Webhooks(server, {{"HTTPS_PROXY", proxy.base},
                                                   {"NO_PROXY", "localhost,127.0.0.1"},
                                                   TrustTheTestAuthority()}));
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_EQ(ReadRecords(proxy.record).size(), 1u);
  EXPECT_EQ(ReadRecords(server.record).size(), 2u);
}

TEST_F(DeliveryTest, MissingWebhookNamesTheSetting) {
  struct Case {
    std::vector<std::string> options;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{},
       "panic: no webhook URL configured: set default_webhook_url in crashreport.ini or "
       "CRASHREPORT_DEFAULT_WEBHOOK_URL\n"},
      // With no automation webhook, an unattended crash goes to the default one: that is missing.
      {{"-Unattended"},
       "panic: no webhook URL configured: set default_webhook_url in crashreport.ini or "
       "CRASHREPORT_DEFAULT_WEBHOOK_URL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Workspace ws;
    harness::WriteFile(ws.crash_dir + "/Game.log", "log\n");
    std::vector<std::string> args = {ProgramPath(ws.crash_dir)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto result = RunProgram(ws, args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
    // The diagnostics and the filing were done before.
    EXPECT_EQ(harness::ReadFile(ws.repository + "/jdoe/C1/Game.log"), "log\n");
  }
}

TEST_F(DeliveryTest, ThroughTheEnvironmentsProxy) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "Wine's WinHTTP sends a proxy the path alone instead of the whole URL, which "
                    "a real proxy refuses; the Windows unit tests check what reaches the proxy";
  }
  Server server = StartWebhook();
  Server proxy = servers_.StartProxy();
  Workspace ws;
  const auto proxied =
      RunProgram(ws, {ProgramPath(ws.crash_dir)}, Webhooks(server, {{"HTTP_PROXY", proxy.base}}));
  EXPECT_EQ(proxied.exit_code, 0) << proxied.err;
  ASSERT_EQ(ReadRecords(proxy.record).size(), 1u);
  EXPECT_EQ(ReadRecords(proxy.record)[0].at("target"), server.base + kDefaultPath);
  ASSERT_EQ(ReadRecords(server.record).size(), 1u);

  const auto excepted = RunProgram(
      ws, {ProgramPath(ws.crash_dir)},
      Webhooks(server, {{"HTTP_PROXY", proxy.base}, {"NO_PROXY", "localhost,127.0.0.1"}}));
  EXPECT_EQ(excepted.exit_code, 0) << excepted.err;
  EXPECT_EQ(ReadRecords(proxy.record).size(), 1u);
  EXPECT_EQ(ReadRecords(server.record).size(), 2u);
}

}  // namespace
