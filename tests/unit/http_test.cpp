#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"
#include "platform/path.h"
#include "platform/system/system.h"
#include "platform/text.h"

namespace {

namespace http = platform::http;

// Sets or unsets environment variables and puts the old values back afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
    for (const auto& [name, value] : vars) {
      saved_.emplace_back(name, platform::GetEnv(name));
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    // Last change first, so that a name given twice gets its first old value back.
    std::reverse(saved_.begin(), saved_.end());
    for (const auto& [name, value] : saved_) Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
#endif
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const std::vector<std::string> kProxyVariables = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                  "http_proxy",  "ALL_PROXY",   "all_proxy",
                                                  "NO_PROXY",    "no_proxy"};

TEST(RedactUrl, KeepsSchemeAndHostOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://hooks.example.com/services/T000/B000/XXXXXXXXXXXXXXXXXXXXXXXX",
       "https://hooks.example.com"},
      {"https://example.com:8443/a?b#c", "https://example.com:8443"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"https://user:secret@host/p", "https://host"},
      {"https://host?token=abc", "https://host"},
      {"https://host#frag", "https://host"},
      {"https://host\\path\\secret", "https://host"},
      {"hooks.example.com/services/T/B/X", "hooks.example.com"},
      {"", ""},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(http::RedactUrl(url), expected);
  }
}

TEST(ResolveReference, FollowsRfc3986Examples) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      // Webhook-like answers.
      {"https://other.example:8443/new?x=1", "https://other.example:8443/new?x=1"},
      {"HTTPS://Other.example/p", "https://Other.example/p"},
      {"/a b", "http://a/a%20b"},
  };
  for (const auto& [location, expected] : cases) {
    SCOPED_TRACE(location);
    const auto resolved = http::ResolveReference(base, location);
    ASSERT_TRUE(resolved.ok()) << resolved.error().text;
    EXPECT_EQ(*resolved, expected);
  }
  // An empty base path takes a slash before a relative path.
  const auto rooted = http::ResolveReference("https://h", "x/y");
  ASSERT_TRUE(rooted.ok());
  EXPECT_EQ(*rooted, "https://h/x/y");
}

TEST(ResolveReference, RejectsMalformedLocations) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://[::1/x", "missing ']' in host"},
      {"/a%zzb", "invalid URL escape \"%zz\""},
      {"/a%4", "invalid URL escape \"%4\""},
      {"http://host:8x0/", "invalid port after host \":8x0\""},
      {"http://ho st/", "invalid character in host name \" \""},
      {"/a\nb", "invalid control character in URL"},
      {"://x", "missing protocol scheme"},
      {"1ab:c", "first path segment in URL cannot contain colon"},
  };
  for (const auto& [location, expected] : cases) {
    SCOPED_TRACE(location);
    const auto resolved = http::ResolveReference("https://a/b", location);
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().text, expected);
  }
}

struct ProxyCase {
  std::string name;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string url;
  std::optional<std::string> expected;
};

TEST(ProxyForUrl, FollowsTheEnvironment) {
  const std::string p = "http://proxy.test:3128";
  const std::vector<ProxyCase> cases = {
      {"none set", {}, "https://h.example/x", std::nullopt},
      {"https uses HTTPS_PROXY", {{"HTTPS_PROXY", p}}, "https://h.example/x", p},
      {"https uses https_proxy", {{"https_proxy", p}}, "https://h.example/x", p},
      {"upper case wins",
       {{"HTTPS_PROXY", p}, {"https_proxy", "http://other:1"}},
       "https://h.example/x",
       p},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", p}}, "https://h.example/x", std::nullopt},
      {"http uses HTTP_PROXY", {{"HTTP_PROXY", p}}, "http://h.example/x", p},
      {"http uses http_proxy", {{"http_proxy", p}}, "http://h.example/x", p},
      {"http ignores HTTPS_PROXY", {{"HTTPS_PROXY", p}}, "http://h.example/x", std::nullopt},
      {"empty value means none", {{"HTTPS_PROXY", ""}}, "https://h.example/x", std::nullopt},
      {"scheme added", {{"HTTPS_PROXY", "proxy.test:3128"}}, "https://h.example/x", p},
      {"NO_PROXY star", {{"HTTPS_PROXY", p}, {"NO_PROXY", "*"}}, "https://h.example", std::nullopt},
      {"no_proxy lower case",
       {{"HTTPS_PROXY", p}, {"no_proxy", "h.example"}},
       "https://h.example",
       std::nullopt},
      {"domain matches itself",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "a.test, h.example"}},
       "https://h.example/x",
       std::nullopt},
      {"domain matches subdomains",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "example"}},
       "https://h.example/x",
       std::nullopt},
      {"leading dot allowed",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", ".example"}},
       "https://h.example/x",
       std::nullopt},
      {"leading dot matches the domain itself",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", ".h.example"}},
       "https://h.example/x",
       std::nullopt},
      {"case does not matter",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "H.EXAMPLE"}},
       "https://h.Example/x",
       std::nullopt},
      {"a suffix is not a domain",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "ample"}},
       "https://h.example/x",
       p},
      {"port must match",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "h.example:8443"}},
       "https://h.example/x",
       p},
      {"port matches",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "h.example:8443"}},
       "https://h.example:8443/x",
       std::nullopt},
      {"default port matches",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "h.example:443"}},
       "https://h.example/x",
       std::nullopt},
      {"IP literal",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "127.0.0.1"}},
       "https://127.0.0.1:8443/x",
       std::nullopt},
      {"IP is not a domain suffix",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "0.0.1"}},
       "https://127.0.0.1/x",
       p},
      {"other IP", {{"HTTPS_PROXY", p}, {"NO_PROXY", "127.0.0.2"}}, "https://127.0.0.1/x", p},
      {"IPv6 literal, written differently",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "[0:0:0:0:0:0:0:1]"}},
       "https://[::1]:8443/x",
       std::nullopt},
      {"IPv6 with port", {{"HTTPS_PROXY", p}, {"NO_PROXY", "[::1]:80"}}, "https://[::1]/x", p},
      {"CIDR",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "127.0.0.0/8"}},
       "https://127.9.9.9/x",
       std::nullopt},
      {"CIDR outside", {{"HTTPS_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "https://127.9.9.9/x", p},
      {"loopback is proxied when not excepted", {{"HTTPS_PROXY", p}}, "https://localhost/x", p},
      // An empty or blank variable does not hide the other spelling.
      {"empty HTTPS_PROXY, https_proxy counts",
       {{"HTTPS_PROXY", ""}, {"https_proxy", p}},
       "https://h.example/x",
       p},
      {"blank HTTP_PROXY, http_proxy counts",
       {{"HTTP_PROXY", " \t"}, {"http_proxy", p}},
       "http://h.example/x",
       p},
      {"empty NO_PROXY, no_proxy counts",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", ""}, {"no_proxy", "h.example"}},
       "https://h.example/x",
       std::nullopt},
      {"blanks around the proxy go", {{"HTTPS_PROXY", " " + p + "\t"}}, "https://h.example/x", p},
      // Without a port, the proxy scheme's default, whichever transport connects.
      {"no port: 80",
       {{"HTTPS_PROXY", "http://proxy.test"}},
       "https://h.example/x",
       "http://proxy.test:80"},
      {"no scheme, no port: 80",
       {{"HTTP_PROXY", "proxy.test"}},
       "http://h.example/x",
       "http://proxy.test:80"},
      {"empty port: 80",
       {{"HTTPS_PROXY", "http://proxy.test:"}},
       "https://h.example/x",
       "http://proxy.test:80"},
      {"https proxy, no port: 443",
       {{"HTTPS_PROXY", "https://proxy.test/"}},
       "https://h.example/x",
       "https://proxy.test:443/"},
      {"credentials and no port",
       {{"HTTPS_PROXY", "http://us%40er:p%3Ass@proxy.test"}},
       "https://h.example/x",
       "http://us%40er:p%3Ass@proxy.test:80"},
      {"IPv6 proxy, no port",
       {{"HTTPS_PROXY", "http://[::1]"}},
       "https://h.example/x",
       "http://[::1]:80"},
      // ALL_PROXY for either scheme, after the scheme's own.
      {"ALL_PROXY for https", {{"ALL_PROXY", p}}, "https://h.example/x", p},
      {"all_proxy for http", {{"all_proxy", "proxy.test:3128"}}, "http://h.example/x", p},
      {"the scheme's own first",
       {{"ALL_PROXY", "http://other:1"}, {"HTTPS_PROXY", p}},
       "https://h.example/x",
       p},
      {"NO_PROXY for ALL_PROXY",
       {{"ALL_PROXY", p}, {"NO_PROXY", "h.example"}},
       "https://h.example/x",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows has one variable for both spellings, so rows that set both have no meaning there.
    const bool both_spellings = std::any_of(c.env.begin(), c.env.end(), [&](const auto& a) {
      return std::any_of(c.env.begin(), c.env.end(), [&](const auto& b) {
        return a.first != b.first && platform::ToLowerAscii(a.first) == b.first;
      });
    });
    if (both_spellings && platform::path::HostStyle() == platform::path::Style::windows) {
      continue;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    env.reserve(kProxyVariables.size() + c.env.size());
    for (const auto& name : kProxyVariables) env.emplace_back(name, std::nullopt);
    for (const auto& change : c.env) env.push_back(change);
    ScopedEnv scoped(env);
    EXPECT_EQ(http::ProxyForUrl(c.url), c.expected);
  }
}

// System settings for a test: counts how often they are read.
struct FakeSystem {
  http::SystemProxySettings settings;
  int reads = 0;
  std::vector<std::string> script_targets;

  http::SystemProxy Proxy() {
    return {[this]() -> std::optional<http::SystemProxySettings> {
              ++reads;
              return settings;
            },
            [this](const std::string&, const std::string& target) -> platform::Result<std::string> {
              script_targets.push_back(target);
              return std::string("script.test:8080");
            }};
  }
};

TEST(ProxyForUrl, TakesTheSystemsWhenNoVariableApplies) {
  const std::string p = "http://proxy.test:3128";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    http::SystemProxySettings settings;
    std::string url;
    std::optional<std::string> expected;
    int reads;  // of the system's settings
  };
  const std::vector<Case> cases = {
      {"the system's proxy",
       {},
       {"sys.test:8080", "", ""},
       "https://h.example/x",
       "http://sys.test:8080",
       1},
      {"without a port: 80",
       {},
       {"sys.test", "", ""},
       "https://h.example/x",
       "http://sys.test:80",
       1},
      {"the scheme's entry",
       {},
       {"http=a.test:1;https=b.test:2", "", ""},
       "http://h.example/x",
       "http://a.test:1",
       1},
      {"none for the scheme",
       {},
       {"http=a.test:1", "", ""},
       "https://h.example/x",
       std::nullopt,
       1},
      {"the bypass list",
       {},
       {"sys.test:8080", "*.example", ""},
       "https://h.example/x",
       std::nullopt,
       1},
      {"NO_PROXY applies to the system's proxy",
       {{"NO_PROXY", "example"}},
       {"sys.test:8080", "", ""},
       "https://h.example/x",
       std::nullopt,
       1},
      {"NO_PROXY applies to the script's choice",
       {{"NO_PROXY", "h.example"}},
       {"", "", "http://config.test/p.pac"},
       "https://h.example/x",
       std::nullopt,
       1},
      {"the script's choice",
       {},
       {"", "", "http://config.test/p.pac"},
       "https://h.example/x",
       "http://script.test:8080",
       1},
      // A variable that applies wins, and the system is not even asked.
      {"HTTPS_PROXY first",
       {{"HTTPS_PROXY", p}},
       {"sys.test:8080", "", ""},
       "https://h.example/x",
       p,
       0},
      {"ALL_PROXY first",
       {{"ALL_PROXY", p}},
       {"sys.test:8080", "", ""},
       "http://h.example/x",
       p,
       0},
      {"a blank variable does not apply",
       {{"HTTPS_PROXY", " "}},
       {"sys.test:8080", "", ""},
       "https://h.example/x",
       "http://sys.test:8080",
       1},
      {"HTTP_PROXY does not apply to https",
       {{"HTTP_PROXY", p}},
       {"sys.test:8080", "", ""},
       "https://h.example/x",
       "http://sys.test:8080",
       1},
      {"not for another scheme",
       {},
       {"sys.test:8080", "", ""},
       "ftp://h.example/x",
       std::nullopt,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    env.reserve(kProxyVariables.size() + c.env.size());
    for (const auto& name : kProxyVariables) env.emplace_back(name, std::nullopt);
    for (const auto& change : c.env) env.push_back(change);
    ScopedEnv scoped(env);
    FakeSystem system;
    system.settings = c.settings;
    EXPECT_EQ(http::ProxyForUrl(c.url, system.Proxy()), c.expected);
    EXPECT_EQ(system.reads, c.reads);
    for (const std::string& target : system.script_targets) {
      EXPECT_EQ(target, "https://h.example/");
    }
  }
}

TEST(ProxyForUrl, PutsTheEnvironmentBack) {
  const auto before = platform::GetEnv("HTTPS_PROXY");
  {
    ScopedEnv scoped({{"HTTPS_PROXY", std::optional<std::string>("http://p:1")}});
    EXPECT_EQ(platform::GetEnv("HTTPS_PROXY"), "http://p:1");
  }
  EXPECT_EQ(platform::GetEnv("HTTPS_PROXY"), before);
}

TEST(CanonicalHeaderName, CapitalisesEachWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-slack-req-id", "X-Slack-Req-Id"},
      {"etag", "Etag"},
      {"www-authenticate", "Www-Authenticate"},
      {"Content-Type", "Content-Type"},
      {"-a", "-A"},
      {"bad name", "bad name"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(http::CanonicalHeaderName(name), expected);
  }
}

TEST(ReasonPhrase, StandardPhraseOrNone) {
  const std::vector<std::pair<int, std::string>> cases = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {302, "Found"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {505, "HTTP Version Not Supported"},
      // No standard phrase: the status line shows the number alone.
      {0, ""},
      {299, ""},
      {418, ""},
      {599, ""},
  };
  for (const auto& [status, expected] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(http::ReasonPhrase(status), expected);
  }
}

TEST(DescribeResponse, LeadingItemsThenDetails) {
  http::Response response;
  response.status = 200;
  response.status_text = "200 OK";
  response.proto = "HTTP/1.1";
  response.proto_major = 1;
  response.proto_minor = 1;
  response.headers = {{"Content-Type", {"text/plain"}},
                      {"X-Multi", {"a", "b"}},
                      {"Content-Length", {"2"}},
                      {"Date", {"Mon, 01 Jan 2026 00:00:00 GMT"}}};
  response.content_length = 2;
  response.final_url = "http://127.0.0.1:1/x";
  EXPECT_EQ(http::DescribeResponse(response),
            "&{200 OK 200 HTTP/1.1 1 1 map[Content-Length:[2] Content-Type:[text/plain] "
            "Date:[Mon, 01 Jan 2026 00:00:00 GMT] X-Multi:[a b]] {body} 2 [] false false map[] "
            "{request} <nil>}");

  http::Response h2;
  h2.status = 400;
  h2.status_text = "400 Bad Request";
  h2.proto = "HTTP/2.0";
  h2.proto_major = 2;
  h2.uncompressed = true;
  h2.final_url = "https://127.0.0.1:1/x";
  EXPECT_EQ(http::DescribeResponse(h2),
            "&{400 Bad Request 400 HTTP/2.0 2 0 map[] {body} -1 [] false true map[] {request} "
            "{tls}}");

  http::Response chunked = response;
  chunked.headers = {{"Transfer-Encoding", {"chunked"}}, {"Connection", {"close"}}};
  chunked.content_length = -1;
  EXPECT_EQ(http::DescribeResponse(chunked),
            "&{200 OK 200 HTTP/1.1 1 1 map[Connection:[close]] {body} -1 [chunked] true false "
            "map[] {request} <nil>}");
}

// Failures found before anything is sent name the method and the scheme and host only.
TEST(Do, RefusesUnusableUrlsWithoutShowingThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://host.example/services/T1/B1/SECRET",
       "Post \"ftp://host.example\": unsupported "
       "protocol scheme \"ftp\""},
      {"https://host.example/services/%zzSECRET",
       "Post \"https://host.example\": invalid URL: invalid URL escape"},
      {"https:///services/SECRET", "Post \"https://\": no Host in request URL"},
      {"https://host.example:12ab/SECRET",
       "Post \"https://host.example:12ab\": invalid URL: invalid port after host"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    const auto result = http::Do({"POST", url, {}, "{}"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, expected);
    EXPECT_EQ(result.error().text.find("SECRET"), std::string::npos);
  }
}

}  // namespace
