#include "platform/http/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace http = platform::http;

struct ServerCase {
  std::string proxy;
  std::string scheme;
  std::string host;
  std::string port;
  std::string user;
  std::string password;
};

TEST(ParseProxyServer, TakesTheUrlApart) {
  const std::vector<ServerCase> cases = {
      {"http://proxy.test:3128", "http", "proxy.test", "3128", "", ""},
      {"HTTP://Proxy.Test:3128/", "http", "Proxy.Test", "3128", "", ""},
      {"http://proxy.test", "http", "proxy.test", "80", "", ""},
      {"http://proxy.test:", "http", "proxy.test", "80", "", ""},
      {"https://proxy.test", "https", "proxy.test", "443", "", ""},
      {"http://[::1]:8080", "http", "[::1]", "8080", "", ""},
      {"http://[::1]", "http", "[::1]", "80", "", ""},
      {"http://jdoe:secret@proxy.test:3128", "http", "proxy.test", "3128", "jdoe", "secret"},
      // User name and password are percent-decoded.
      {"http://us%40er:p%3Ass@proxy.test:3128", "http", "proxy.test", "3128", "us@er", "p:ss"},
      {"http://CORP%5Cjdoe:a%20b%25@proxy.test", "http", "proxy.test", "80", "CORP\\jdoe", "a b%"},
      {"http://jdoe@proxy.test:3128", "http", "proxy.test", "3128", "jdoe", ""},
      {"http://jdoe:@proxy.test:3128", "http", "proxy.test", "3128", "jdoe", ""},
      {"http://:secret@proxy.test:3128", "http", "proxy.test", "3128", "", "secret"},
      // Only the first ':' divides: the password may hold more, escaped or not.
      {"http://jdoe:a:b@proxy.test:3128", "http", "proxy.test", "3128", "jdoe", "a:b"},
      // The last '@' ends the user information.
      {"http://jdoe:p@ss@proxy.test:3128", "http", "proxy.test", "3128", "jdoe", "p@ss"},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.proxy);
    const platform::Result<http::ProxyServer> server = http::ParseProxyServer(c.proxy);
    ASSERT_TRUE(server.ok()) << server.error().text;
    EXPECT_EQ(server->scheme, c.scheme);
    EXPECT_EQ(server->host, c.host);
    EXPECT_EQ(server->port, c.port);
    EXPECT_EQ(server->user, c.user);
    EXPECT_EQ(server->password, c.password);
  }
}

TEST(ParseProxyServer, RefusesWhatIsNoProxyWithoutShowingIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://jdoe:pa%zzSECRET@proxy.test:3128", "invalid proxy URL: invalid URL escape"},
      {"http://jdoe:SECRET@proxy.test:31x8", "invalid proxy URL: invalid port after host"},
      {"http://jdoe:SECRET@proxy test", "invalid proxy URL: invalid character in host name"},
      {"proxy.test:3128", "invalid proxy URL: no scheme and host"},
      {"http://jdoe:SECRET@", "invalid proxy URL: no scheme and host"},
      {"", "invalid proxy URL: no scheme and host"},
  };
  for (const auto& [proxy, expected] : cases) {
    SCOPED_TRACE(proxy);
    const platform::Result<http::ProxyServer> server = http::ParseProxyServer(proxy);
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().text, expected);
    EXPECT_EQ(server.error().text.find("SECRET"), std::string::npos);
  }
}

TEST(ProxyFromList, TakesTheSchemesEntryOrTheCommonOne) {
  struct Case {
    std::string list;
    std::string scheme;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"proxy.test:3128", "https", "proxy.test:3128"},
      {"proxy.test:3128", "http", "proxy.test:3128"},
      {"http://proxy.test:3128", "https", "http://proxy.test:3128"},
      {"http=p:80;https=q:3128", "https", "q:3128"},
      {"http=p:80;https=q:3128", "http", "p:80"},
      // A list for other schemes only: a direct connection.
      {"http=p:80", "https", std::nullopt},
      {"ftp=f:21;socks=s:1080", "http", std::nullopt},
      // The scheme's entry wins over a common one, wherever it stands.
      {"c:8080;https=q:3128", "https", "q:3128"},
      {"socks=s:1080 c:8080", "https", "c:8080"},
      // Separators: ';' and blanks, repeated or at the ends.
      {" ;http=p:80 ;; https=q:3128; ", "https", "q:3128"},
      {"HTTPS=q:3128", "https", "q:3128"},
      {"https=;c:8080", "https", "c:8080"},
      // A script's list of proxies to try in turn: the first.
      {"p:3128;q:8080", "https", "p:3128"},
      {"", "https", std::nullopt},
      {" ; ", "http", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " for " + c.scheme);
    EXPECT_EQ(http::ProxyFromList(c.list, c.scheme), c.expected);
  }
}

TEST(BypassListMatches, NamesHostsByPatternLocalNameSchemeAndPort) {
  struct Case {
    std::string bypass;
    std::string url;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"", "https://h.test/x", false},
      {"h.test", "https://h.test/x", true},
      {"H.TEST", "https://h.Test/x", true},
      // A name is exact: no subdomains without a wildcard, no suffixes.
      {"h.test", "https://a.h.test/x", false},
      {"test", "https://h.test/x", false},
      {"*.corp.test", "https://a.corp.test/x", true},
      {"*.corp.test", "https://a.b.corp.test/x", true},
      {"*.corp.test", "https://corp.test/x", false},
      {"*corp*", "https://a.mycorp.test/x", true},
      {"10.*", "http://10.1.2.3/x", true},
      {"10.*", "http://110.1.2.3/x", false},
      {"*", "https://anything.test/x", true},
      // "<local>": a name without a dot, never an address.
      {"<local>", "http://buildbox/x", true},
      {"<LOCAL>", "http://buildbox:8080/x", true},
      {"<local>", "http://h.test/x", false},
      {"<local>", "http://[::1]/x", false},
      {"<local>", "http://127.0.0.1/x", false},
      // Separators: ';' and blanks.
      {"a.test;h.test", "https://h.test/x", true},
      {"a.test h.test", "https://h.test/x", true},
      {" a.test ;\t<local> ; ", "https://h.test/x", false},
      // A port, and a scheme, must match too.
      {"h.test:8443", "https://h.test:8443/x", true},
      {"h.test:8443", "https://h.test/x", false},
      {"h.test:443", "https://h.test/x", true},
      {"https://h.test", "https://h.test/x", true},
      {"http://h.test", "https://h.test/x", false},
      {"https://*.test:443", "https://h.test/x", true},
      // Addresses, as written.
      {"127.0.0.1", "https://127.0.0.1:8443/x", true},
      {"[::1]", "https://[::1]/x", true},
      {"[::1]:80", "https://[::1]/x", false},
      // "<-loopback>" only takes away an implicit rule, which there is none of.
      {"<-loopback>", "http://localhost/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bypass + " for " + c.url);
    EXPECT_EQ(http::BypassListMatches(c.bypass, c.url), c.expected);
  }
}

TEST(AutoConfigTarget, KeepsSchemeHostAndPortOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://hooks.test/services/T0/B0/SECRET", "https://hooks.test/"},
      {"https://hooks.test:8443/services/SECRET?token=SECRET#SECRET", "https://hooks.test:8443/"},
      {"https://jdoe:SECRET@hooks.test/x", "https://hooks.test/"},
      {"HTTP://Hooks.Test", "http://hooks.test/"},
      {"http://[::1]:8080/SECRET", "http://[::1]:8080/"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(http::AutoConfigTarget(url), expected);
  }
}

// A configuration script that records what it was handed and answers `answer`.
struct FakeScript {
  platform::Result<std::string> answer = std::string();
  std::vector<std::pair<std::string, std::string>> calls;

  http::AutoConfigRunner Runner() {
    return [this](const std::string& script_url, const std::string& target) {
      calls.emplace_back(script_url, target);
      return answer;
    };
  }
};

TEST(SystemProxyForUrl, UsesTheConfiguredProxyOutsideTheBypassList) {
  const http::SystemProxySettings settings{"http=p:80;https=q:3128", "*.corp.test;<local>", ""};
  FakeScript script;
  EXPECT_EQ(http::SystemProxyForUrl("https://hooks.test/x", settings, script.Runner()), "q:3128");
  EXPECT_EQ(http::SystemProxyForUrl("http://hooks.test/x", settings, script.Runner()), "p:80");
  EXPECT_EQ(http::SystemProxyForUrl("https://a.corp.test/x", settings, script.Runner()),
            std::nullopt);
  EXPECT_EQ(http::SystemProxyForUrl("https://buildbox/x", settings, script.Runner()), std::nullopt);
  EXPECT_TRUE(script.calls.empty());  // no script is set
  EXPECT_EQ(http::SystemProxyForUrl("https://hooks.test/x", {}, script.Runner()), std::nullopt);
}

TEST(SystemProxyForUrl, AsksTheScriptWithoutThePath) {
  struct Case {
    std::string name;
    platform::Result<std::string> answer;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the script's proxy", std::string("s:8080;t:8080"), "s:8080"},
      {"the script says direct", std::string(), std::nullopt},
      // A script that cannot be had or run: the configured proxy, bypass list and all.
      {"the script fails", platform::Error{"The download failed"}, "c:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScript script;
    script.answer = c.answer;
    const http::SystemProxySettings settings{"c:3128", "", " http://config.test/proxy.pac "};
    EXPECT_EQ(http::SystemProxyForUrl("https://hooks.test:8443/services/T0/SECRET?x=SECRET",
                                      settings, script.Runner()),
              c.expected);
    ASSERT_EQ(script.calls.size(), 1u);
    EXPECT_EQ(script.calls[0].first, "http://config.test/proxy.pac");
    EXPECT_EQ(script.calls[0].second, "https://hooks.test:8443/");
  }
  // The script decides alone: the configured bypass list does not stand in its way.
  FakeScript script;
  script.answer = std::string("s:8080");
  EXPECT_EQ(
      http::SystemProxyForUrl("https://a.corp.test/x",
                              {"", "*.corp.test", "http://config.test/proxy.pac"}, script.Runner()),
      "s:8080");
}

}  // namespace
