// End-to-end tests of the Windows program's use of the current user's system proxy settings when
// no proxy variable applies: the configured proxy with its bypass list, or a configuration script,
// with NO_PROXY on top, for every redirect hop. The settings are written the way Wine reads them,
// as the binary value Connections\DefaultConnectionSettings, into a copy of the Wine prefix, and
// the message goes over https through the suite's CONNECT proxy (Wine's WinHTTP sends a plain http
// proxy the path alone, which a real proxy refuses).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "receiver.h"

namespace {

using harness::ProgramPath;
using harness::RunProgram;
using harness::Workspace;
using receiver::ReadRecords;
using receiver::Server;

constexpr const char* kPath = "/services/T0DEFAULT/B0DEFAULT/default-SECRET-tok";
constexpr const char* kConnections =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The flags of the settings value.
constexpr std::uint32_t kDirect = 0x01;
constexpr std::uint32_t kProxy = 0x02;
constexpr std::uint32_t kScript = 0x04;

// DefaultConnectionSettings as hex digits for `reg add /t REG_BINARY`: the format's version
// (0x46), a change counter (0, which Wine requires), the flags, then the proxy, the bypass list
// and the script's URL, each as its length in bytes and its characters, then zeroes for the parts
// that follow in the format and are not used here. Numbers are little-endian.
std::string ConnectionSettings(std::uint32_t flags, const std::string& proxy,
                               const std::string& bypass, const std::string& script = "") {
  std::string hex;
  const auto number = [&hex](std::uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
      const unsigned byte = (value >> (8 * i)) & 0xffu;
      hex += digits[byte >> 4];
      hex += digits[byte & 0xfu];
    }
  };
  const auto text = [&](const std::string& value) {
    number(static_cast<std::uint32_t>(value.size()));
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      hex += "0123456789abcdef"[byte >> 4];
      hex += "0123456789abcdef"[byte & 0xfu];
    }
  };
  number(0x46);
  number(0);
  number(flags);
  text(proxy);
  text(bypass);
  text(script);
  hex += std::string(32 * 2, '0');
  return hex;
}

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness::ProgramIsWindows()) {
      GTEST_SKIP() << "the system's proxy settings are read by the Windows program only";
    }
    if (const std::string why = harness::WhyNoTrustedTls(); !why.empty()) GTEST_SKIP() << why;
    prefix_.emplace();
  }

  // Writes the current user's settings into the copied prefix.
  void SetSystemSettings(const std::string& value) {
    const auto added = prefix_->Wine({"reg", "add", kConnections, "/v", "DefaultConnectionSettings",
                                      "/t", "REG_BINARY", "/d", value, "/f"});
    ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  }

  // The webhook on `server`, no proxy variable, the test authority trusted (through the system's
  // bundle under Wine).
  static harness::EnvChanges Webhook(const std::string& url, harness::EnvChanges more = {}) {
    harness::EnvChanges env = {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", url},
                               {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", url},
                               {"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "30"}};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  receiver::Receivers servers_;
  std::optional<harness::WinePrefixCopy> prefix_;
};

TEST_F(SystemProxyTest, ThroughTheConfiguredProxyUnlessBypassedOrExcepted) {
  Server server = servers_.Start("ok", receiver::Certificate::trusted);
  Server proxy = servers_.StartProxy();
  const std::string proxy_address = "127.0.0.1:" + proxy.port;
  const std::string host = server.base.substr(std::string("https://").size());
  Workspace ws;

  // No bypass list that names the webhook: through the proxy, and --check says so.
  SetSystemSettings(ConnectionSettings(kDirect | kProxy, proxy_address, "*.example;10.*"));
  const auto check = RunProgram(ws, {"--check"}, Webhook(server.base + kPath));
  EXPECT_NE(check.out.find("ok   default webhook: " + server.base + ", through the proxy http://" +
                           proxy_address + "\n"),
            std::string::npos)
      << check.out;
  const auto proxied = RunProgram(ws, {ProgramPath(ws.crash_dir)}, Webhook(server.base + kPath));
  EXPECT_EQ(proxied.exit_code, 0) << proxied.err;
  auto seen = ReadRecords(proxy.record);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("method"), "CONNECT");
  EXPECT_EQ(seen[0].at("target"), host);
  ASSERT_EQ(ReadRecords(server.record).size(), 1u);
  EXPECT_EQ(ReadRecords(server.record)[0].at("method"), "POST");

  // Straight to the server: a bypass entry by pattern, "<local>" for a name without a dot, and
  // NO_PROXY over settings that would otherwise use the proxy.
  struct Case {
    std::string name;
    std::string bypass;
    harness::EnvChanges env;
  };
  const std::vector<Case> direct = {
      {"bypass pattern", "*.example;local*", {}},
      {"<local>", "<local>", {}},
      {"NO_PROXY", "*.example", {{"NO_PROXY", "localhost"}}},
  };
  std::size_t posts = 1;
  for (const Case& c : direct) {
    SCOPED_TRACE(c.name);
    SetSystemSettings(ConnectionSettings(kDirect | kProxy, proxy_address, c.bypass));
    const auto result =
        RunProgram(ws, {ProgramPath(ws.crash_dir)}, Webhook(server.base + kPath, c.env));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(ReadRecords(proxy.record).size(), 1u);
    EXPECT_EQ(ReadRecords(server.record).size(), ++posts);
  }
}

TEST_F(SystemProxyTest, EachRedirectHopChoosesItsOwnWay) {
  // The webhook (https, localhost) goes through the proxy; it moves the POST to a plain http
  // server on 127.0.0.1, which the bypass list names, and which is reached directly.
  Server webhook = servers_.Start("ok", receiver::Certificate::trusted);
  Server landing = servers_.Start("ok", receiver::Certificate::none);
  Server proxy = servers_.StartProxy();
  SetSystemSettings(ConnectionSettings(kProxy, "127.0.0.1:" + proxy.port, "127.0.0.1"));
  Workspace ws;
  const auto result = RunProgram(
      ws, {ProgramPath(ws.crash_dir)},
      Webhook(webhook.base + "/redirect/307?to=" + landing.base + "/landed" + "&x=SECRET"));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto seen = ReadRecords(proxy.record);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("method"), "CONNECT");
  EXPECT_EQ(seen[0].at("target"), webhook.base.substr(std::string("https://").size()));
  ASSERT_EQ(ReadRecords(webhook.record).size(), 1u);
  const auto landed = ReadRecords(landing.record);
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].at("method"), "POST");
  EXPECT_EQ(landed[0].at("target"), "/landed");
}

TEST_F(SystemProxyTest, AConfigurationScriptSeesSchemeHostAndPortOnly) {
  Server server = servers_.Start("ok", receiver::Certificate::trusted);
  Server proxy = servers_.StartProxy();
  // The script sends through the proxy only a URL that is exactly the webhook's scheme, host and
  // port: handed the path, it would choose a direct connection.
  const std::string script = "function FindProxyForURL(url, host) { return url == \"" +
                             server.base + "/\" ? \"PROXY 127.0.0.1:" + proxy.port +
                             "\" : \"DIRECT\"; }";
  Server script_server = servers_.Start("status:200:" + script, receiver::Certificate::none);
  // A configured proxy beside the script, which the script's choice overrides.
  SetSystemSettings(ConnectionSettings(kDirect | kProxy | kScript,
                                       "127.0.0.1:" + servers_.ClosedPort(), "",
                                       script_server.base + "/proxy.pac"));
  Workspace ws;
  const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, Webhook(server.base + kPath));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto fetched = ReadRecords(script_server.record);
  ASSERT_GE(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].at("target"), "/proxy.pac");
  const auto seen = ReadRecords(proxy.record);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("method"), "CONNECT");
  ASSERT_EQ(ReadRecords(server.record).size(), 1u);

  // NO_PROXY holds over the script's choice too.
  const auto excepted = RunProgram(ws, {ProgramPath(ws.crash_dir)},
                                   Webhook(server.base + kPath, {{"NO_PROXY", "localhost"}}));
  EXPECT_EQ(excepted.exit_code, 0) << excepted.err;
  EXPECT_EQ(ReadRecords(proxy.record).size(), 1u);
  EXPECT_EQ(ReadRecords(server.record).size(), 2u);
}

}  // namespace
