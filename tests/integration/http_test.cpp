// Integration tests of the HTTP client against real servers on loopback: the project's webhook
// stand-in (HTTP/1.1, plain and TLS with a certificate authority made for the test program),
// nghttpd for HTTP/2, and a forward proxy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "platform/http/http.h"
#include "receiver.h"

namespace {

namespace http = platform::http;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What a webhook path looks like: the last piece is the secret.
constexpr const char* kSecret = "tok-SECRET-0123456789abcdef";

const std::vector<std::string> kNetworkVariables = {"HTTPS_PROXY",   "https_proxy", "HTTP_PROXY",
                                                    "http_proxy",    "NO_PROXY",    "no_proxy",
                                                    "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Sets environment variables for the test and puts the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    std::reverse(saved_.begin(), saved_.end());
    for (const auto& [name, value] : saved_) Apply(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    Apply(name, value);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The recorded headers as (name, value) pairs, names as sent.
std::vector<std::pair<std::string, std::string>> Headers(const json& record) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& pair : record.at("headers")) headers.emplace_back(pair.at(0), pair.at(1));
  return headers;
}

std::optional<std::string> HeaderValue(const json& record, const std::string& name) {
  for (const auto& [n, v] : Headers(record)) {
    if (n == name) return v;
  }
  return std::nullopt;
}

using receiver::ReadRecords;
using receiver::Server;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing from the machine's environment: each test says what it uses.
    for (const auto& name : kNetworkVariables) env_.Set(name, std::nullopt);
  }

  static const std::string& Certs() { return receiver::TestCertificates(); }

  // Makes the test CA the trusted roots.
  void TrustTestCa() { env_.Set("SSL_CERT_FILE", Certs() + "/ca.pem"); }

  // The webhook stand-in; `tls` serves https with the test CA's server certificate.
  Server StartWebhook(bool tls, const std::string& mode = "ok") {
    return servers_.Start(mode, tls);
  }

  receiver::Receivers servers_;
  ScopedEnv env_;

  friend void ExpectBothCarriedBy(HttpTest& test, const Server& proxy,
                                  const std::string& https_proxy, const std::string& http_proxy);
};

http::Request Post(const std::string& url, const std::string& body = R"({"text":"hi"})") {
  return {"POST", url, {{"Content-Type", "application/json"}}, body};
}

http::Options Limit(milliseconds overall) {
  http::Options options;
  options.overall_timeout = overall;
  return options;
}

void ExpectBothCarriedBy(HttpTest& test, const Server& proxy, const std::string& https_proxy,
                         const std::string& http_proxy) {
  Server secure = test.StartWebhook(true);
  Server plain = test.StartWebhook(false);
  test.env_.Set("HTTPS_PROXY", https_proxy);
  test.env_.Set("HTTP_PROXY", http_proxy);

  const auto tunnelled = http::Do(Post(secure.base + "/services/a"), Limit(seconds(20)));
  ASSERT_TRUE(tunnelled.ok()) << tunnelled.error().text;
  EXPECT_EQ(tunnelled->status, 200);
  const auto forwarded = http::Do(Post(plain.base + "/services/b"), Limit(seconds(20)));
  ASSERT_TRUE(forwarded.ok()) << forwarded.error().text;
  EXPECT_EQ(forwarded->status, 200);

  const auto seen = ReadRecords(proxy.record);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("method"), "CONNECT");
  EXPECT_EQ(seen[0].at("target"), "127.0.0.1:" + secure.port);
  EXPECT_EQ(seen[1].at("method"), "POST");
  EXPECT_EQ(seen[1].at("target"), plain.base + "/services/b");
  ASSERT_EQ(ReadRecords(secure.record).size(), 1u);
  ASSERT_EQ(ReadRecords(plain.record).size(), 1u);
  // The proxy's CONNECT answer is not taken for the server's.
  EXPECT_EQ(tunnelled->headers.count("Content-Type"), 1u);
}

// The error names the method and the scheme and host, and nothing of the path or query.
void ExpectRedactedError(const std::string& error, const std::string& base,
                         const std::string& url) {
  EXPECT_EQ(error.rfind("Post \"" + base + "\": ", 0), 0u) << error;
  EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
  EXPECT_EQ(error.find(url.substr(base.size())), std::string::npos) << error;
}

TEST_F(HttpTest, PostSendsExactlyTheExpectedHeaders) {
  TrustTestCa();
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Server server = StartWebhook(tls);
    const std::string path = std::string("/services/T000/B000/") + kSecret;
    const std::string body = R"({"text":"crash"})";
    const auto response = http::Do(Post(server.base + path, body), Limit(seconds(20)));
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->status_text, "200 OK");
    EXPECT_EQ(response->proto, "HTTP/1.1");
    EXPECT_EQ(response->proto_major, 1);
    EXPECT_EQ(response->proto_minor, 1);
    EXPECT_EQ(response->body, "ok");
    EXPECT_EQ(response->content_length, 2);
    EXPECT_EQ(response->headers.at("Content-Type"),
              std::vector<std::string>{"text/plain; charset=utf-8"});
    EXPECT_EQ(http::DescribeResponse(*response).rfind("&{200 OK 200 HTTP/1.1 1 1 map[", 0), 0u);

    const auto records = ReadRecords(server.record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("method"), "POST");
    EXPECT_EQ(records[0].at("target"), path);
    EXPECT_EQ(records[0].at("body"), body);
    std::set<std::string> names;
    for (const auto& [name, value] : Headers(records[0])) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Content-Type", "Content-Length",
                                            "Accept-Encoding"}));
    EXPECT_EQ(HeaderValue(records[0], "Host"), "127.0.0.1:" + server.port);
    EXPECT_EQ(HeaderValue(records[0], "Content-Type"), "application/json");
    EXPECT_EQ(HeaderValue(records[0], "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(HeaderValue(records[0], "Accept-Encoding"), "gzip");
    EXPECT_EQ(HeaderValue(records[0], "User-Agent")->rfind("crashreport", 0), 0u);
  }
}

TEST_F(HttpTest, Http2WhenTheServerOffersIt) {
  TrustTestCa();
  const std::string docs = servers_.dir() / "htdocs";
  harness::WriteFile(docs + "/hook", "served over h2");
  // nghttpd takes port 0 as any other, and does not say which port it got: the system does.
  harness::BackgroundProcess nghttpd({"nghttpd", "-a", "127.0.0.1", "-d", docs, "--echo-upload",
                                      "0", Certs() + "/server.key", Certs() + "/server.pem"});
  const std::string port = receiver::ListeningPort(nghttpd.pid());
  ASSERT_FALSE(port.empty()) << "nghttpd did not start listening";
  const std::string base = "https://127.0.0.1:" + port;

  const auto posted = http::Do(Post(base + "/hook", "echo me"), Limit(seconds(20)));
  ASSERT_TRUE(posted.ok()) << posted.error().text;
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->status_text, "200 OK");
  EXPECT_EQ(posted->proto, "HTTP/2.0");
  EXPECT_EQ(posted->proto_major, 2);
  EXPECT_EQ(posted->proto_minor, 0);
  EXPECT_EQ(posted->body, "echo me");  // nghttpd sends the upload back
  EXPECT_EQ(http::DescribeResponse(*posted).rfind("&{200 OK 200 HTTP/2.0 2 0 map[", 0), 0u);

  const auto fetched = http::Do({"GET", base + "/hook", {}, ""}, Limit(seconds(20)));
  ASSERT_TRUE(fetched.ok()) << fetched.error().text;
  EXPECT_EQ(fetched->body, "served over h2");

  const auto missing = http::Do({"GET", base + "/nothing-here", {}, ""}, Limit(seconds(20)));
  ASSERT_TRUE(missing.ok()) << missing.error().text;
  EXPECT_EQ(missing->status_text, "404 Not Found");  // HTTP/2 has no reason phrase of its own
}

TEST_F(HttpTest, GzipAnswerIsUnpacked) {
  TrustTestCa();
  Server server = StartWebhook(true, "gzip");
  const auto response = http::Do(Post(server.base + "/services/x"), Limit(seconds(20)));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->body, "ok, unpacked");
  EXPECT_TRUE(response->uncompressed);
  EXPECT_EQ(response->headers.count("Content-Encoding"), 0u);
  EXPECT_EQ(response->content_length, -1);
  EXPECT_NE(http::DescribeResponse(*response).find(" -1 [] false true map[]"), std::string::npos)
      << http::DescribeResponse(*response);
}

// A 303 says the POST was taken: it is the answer returned, and a GET without a body goes on to its
// Location, whose failure is only noted.
TEST_F(HttpTest, SeeOtherRepeatsAsGetWithoutBody) {
  TrustTestCa();
  for (const int code : {303}) {
    SCOPED_TRACE(code);
    Server server = StartWebhook(true);
    const std::string url =
        server.base + "/redirect/" + std::to_string(code) + "?to=/landed/here&k=" + kSecret;
    const auto response = http::Do(Post(url, "the body"), Limit(seconds(20)));
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, 303);
    EXPECT_EQ(response->follow_up_failure, std::nullopt);

    const auto records = ReadRecords(server.record);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("method"), "POST");
    EXPECT_EQ(records[0].at("body"), "the body");
    EXPECT_EQ(records[1].at("method"), "GET");
    EXPECT_EQ(records[1].at("target"), "/landed/here");
    EXPECT_EQ(records[1].at("body_length"), 0);
    EXPECT_EQ(HeaderValue(records[1], "Content-Length"), std::nullopt);
    // The first request's headers go along, Content-Type included; no Referer.
    EXPECT_EQ(HeaderValue(records[1], "Content-Type"), "application/json");
    EXPECT_EQ(HeaderValue(records[1], "Referer"), std::nullopt);
  }
}

TEST_F(HttpTest, SeeOtherWhoseGetFailsIsStillTheAnswer) {
  TrustTestCa();
  Server server = StartWebhook(true);
  struct Case {
    const char* to;
    const char* failure;
  } cases[] = {
      {"/status/404", "GET answered 404 Not Found"},
      {"/status/503", "GET answered 503 Service Unavailable"},
      {"/loop", "stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const std::string url = server.base + "/redirect/303?to=" + c.to + "&k=" + kSecret;
    const auto response = http::Do(Post(url, "the body"), Limit(seconds(20)));
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, 303);
    ASSERT_TRUE(response->follow_up_failure.has_value());
    EXPECT_NE(response->follow_up_failure->find(c.failure), std::string::npos)
        << *response->follow_up_failure;
    EXPECT_EQ(response->follow_up_failure->find(kSecret), std::string::npos);
  }
}

TEST_F(HttpTest, MovedFoundTemporaryAndPermanentRedirectsRepeatThePost) {
  TrustTestCa();
  for (const int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    Server server = StartWebhook(true);
    const std::string url = server.base + "/redirect/" + std::to_string(code) + "?to=../again";
    const auto response = http::Do(Post(url, "same body"), Limit(seconds(20)));
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, 200);

    const auto records = ReadRecords(server.record);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].at("method"), "POST");
    EXPECT_EQ(records[1].at("target"), "/again");  // resolved against /redirect/30x
    EXPECT_EQ(records[1].at("body"), "same body");
    EXPECT_EQ(HeaderValue(records[1], "Content-Type"), "application/json");
    EXPECT_EQ(HeaderValue(records[1], "Content-Length"), "9");
    EXPECT_EQ(HeaderValue(records[1], "Referer"), std::nullopt);
  }
}

TEST_F(HttpTest, RedirectToAnotherServerByAbsoluteLocation) {
  TrustTestCa();
  Server plain = StartWebhook(false);
  Server secure = StartWebhook(true);
  const std::string url = plain.base + "/redirect/307?to=" + secure.base + "/services/moved";
  http::Request request = Post(url, "hop");
  request.headers.push_back({"Authorization", "Bearer not-for-others"});
  const auto response = http::Do(request, Limit(seconds(20)));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->final_url, secure.base + "/services/moved");
  const auto first = ReadRecords(plain.record);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(HeaderValue(first[0], "Authorization"), "Bearer not-for-others");
  const auto records = ReadRecords(secure.record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("body"), "hop");
  EXPECT_EQ(HeaderValue(records[0], "Content-Type"), "application/json");
  // Credentials stay with the server they were meant for.
  EXPECT_EQ(HeaderValue(records[0], "Authorization"), std::nullopt);

  // On the same server they go along.
  const auto same = http::Do({"POST", secure.base + "/redirect/308?to=/kept", request.headers, ""},
                             Limit(seconds(20)));
  ASSERT_TRUE(same.ok()) << same.error().text;
  const auto again = ReadRecords(secure.record);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[2].at("target"), "/kept");
  EXPECT_EQ(HeaderValue(again[2], "Authorization"), "Bearer not-for-others");
}

TEST_F(HttpTest, RedirectWithoutLocation) {
  TrustTestCa();
  Server server = StartWebhook(true);
  for (const int code : {301, 302}) {
    SCOPED_TRACE(code);
    const std::string url = server.base + "/redirect/" + std::to_string(code) + "?t=" + kSecret;
    const auto response = http::Do(Post(url), Limit(seconds(20)));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().text, "Post \"" + server.base + "\": " + std::to_string(code) +
                                         " response missing Location header");
  }
  // 303, 307 and 308 without a Location are answers like any other: a 303 says the POST was
  // taken.
  for (const int code : {303, 307, 308}) {
    SCOPED_TRACE(code);
    const auto response =
        http::Do(Post(server.base + "/redirect/" + std::to_string(code)), Limit(seconds(20)));
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, code);
    EXPECT_EQ(response->body, "moved");
  }
}

TEST_F(HttpTest, UnparsableLocation) {
  TrustTestCa();
  Server server = StartWebhook(true, "redirect:302:http://[::1/x");
  const std::string url = server.base + "/services/T/B/" + kSecret;
  const auto response = http::Do(Post(url), Limit(seconds(20)));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text, "Post \"" + server.base +
                                       "\": failed to parse Location header \"http://[::1/...\": "
                                       "missing ']' in host");
  ExpectRedactedError(response.error().text, server.base, url);
}

// A service that redirects to a path under its own would otherwise show its token in the error.
TEST_F(HttpTest, UnparsableLocationShowsNoPath) {
  TrustTestCa();
  Server server = StartWebhook(true, std::string("redirect:302:/services/T/B/") + kSecret + "/%zz");
  const std::string url = server.base + "/services/T/B/" + kSecret;
  const auto response = http::Do(Post(url), Limit(seconds(20)));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text, "Post \"" + server.base +
                                       "\": failed to parse Location header \"/...\": "
                                       "invalid URL escape \"%zz\"");
  ExpectRedactedError(response.error().text, server.base, url);
}

TEST_F(HttpTest, TenthRedirectAnswerStops) {
  TrustTestCa();
  Server server = StartWebhook(true);
  // Nine redirects are followed to the end of the chain.
  const auto nine = http::Do(Post(server.base + "/chain/9"), Limit(seconds(30)));
  ASSERT_TRUE(nine.ok()) << nine.error().text;
  EXPECT_EQ(nine->body, "end of chain");
  EXPECT_EQ(ReadRecords(server.record).size(), 10u);

  Server counted = StartWebhook(true);
  const auto ten = http::Do(Post(counted.base + "/chain/10"), Limit(seconds(30)));
  ASSERT_FALSE(ten.ok());
  EXPECT_EQ(ten.error().text, "Post \"" + counted.base + "\": stopped after 10 redirects");
  EXPECT_EQ(ReadRecords(counted.record).size(), 10u);

  const std::string url = counted.base + "/loop/" + kSecret;
  const auto loop = http::Do(Post(url), Limit(seconds(30)));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().text, "Post \"" + counted.base + "\": stopped after 10 redirects");
}

TEST_F(HttpTest, RefusalIsAnAnswer) {
  TrustTestCa();
  Server server = StartWebhook(true);
  for (const int code : {400, 429, 503}) {
    SCOPED_TRACE(code);
    const auto response =
        http::Do(Post(server.base + "/status/" + std::to_string(code)), Limit(seconds(20)));
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, code);
  }
  const auto bad = http::Do(Post(server.base + "/status/400"), Limit(seconds(20)));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status_text, "400 Bad Request");
  EXPECT_EQ(bad->body, "invalid_payload");
}

TEST_F(HttpTest, BodyIsKeptUpToTheLimit) {
  Server server = StartWebhook(false);
  http::Options options = Limit(seconds(20));
  options.max_body_bytes = 1000;
  const auto response = http::Do(Post(server.base + "/big-body/5000000"), options);
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->body, std::string(1000, 'b'));
  EXPECT_EQ(response->content_length, 5000000);
}

TEST_F(HttpTest, FailuresWithoutAnAnswer) {
  TrustTestCa();
  Server server = StartWebhook(true);
  struct Case {
    std::string mode;
    std::string cause;  // a piece of the cause text
  };
  const std::vector<Case> cases = {
      {"close-mid-headers", "closed the connection before the end of the response headers"},
      {"bad-status", "HTTP/0.9"},
      {"huge-header", "larger than libcurl accepts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string url = server.base + "/" + c.mode + "/" + kSecret;
    const auto response = http::Do(Post(url), Limit(seconds(20)));
    ASSERT_FALSE(response.ok()) << response->status_text;
    ExpectRedactedError(response.error().text, server.base, url);
    EXPECT_NE(response.error().text.find(c.cause), std::string::npos) << response.error().text;
  }
  // Cut short in the body: the answer stands, with what arrived of the body.
  const auto cut = http::Do(Post(server.base + "/close-mid-body"), Limit(seconds(20)));
  ASSERT_TRUE(cut.ok()) << cut.error().text;
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, "0123456789");
}

TEST_F(HttpTest, ConnectionRefused) {
  const std::string base = "http://127.0.0.1:" + servers_.ClosedPort();
  const std::string url = base + "/services/T/B/" + kSecret;
  const auto response = http::Do(Post(url), Limit(seconds(20)));
  ASSERT_FALSE(response.ok());
  ExpectRedactedError(response.error().text, base, url);
  EXPECT_NE(response.error().text.find("onnect"), std::string::npos) << response.error().text;
}

TEST_F(HttpTest, OverallLimitEndsAnExchangeThatNeverAnswers) {
  TrustTestCa();
  Server server = StartWebhook(true);
  for (const std::string mode : {"hang", "slow-headers"}) {
    SCOPED_TRACE(mode);
    const std::string url = server.base + "/" + mode + "/" + kSecret;
    const auto start = std::chrono::steady_clock::now();
    const auto response = http::Do(Post(url), Limit(milliseconds(1500)));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response.ok());
    ExpectRedactedError(response.error().text, server.base, url);
    EXPECT_NE(response.error().text.find("timed out"), std::string::npos) << response.error().text;
    EXPECT_GE(took, milliseconds(1400));
    EXPECT_LT(took, seconds(15));
  }
}

TEST_F(HttpTest, OverallLimitCoversEveryHop) {
  TrustTestCa();
  Server hanging = StartWebhook(true, "hang");
  Server server = StartWebhook(true);
  const std::string url = server.base + "/redirect/307?to=" + hanging.base + "/services/x";
  const auto response = http::Do(Post(url), Limit(milliseconds(1500)));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text.rfind("Post \"" + hanging.base + "\": ", 0), 0u)
      << response.error().text;
}

TEST_F(HttpTest, HandshakeLimit) {
  TrustTestCa();
  Server silent = servers_.StartSilent();
  const std::string url = silent.base + "/services/T/B/" + kSecret;
  http::Options options = Limit(seconds(30));
  options.tls_handshake_timeout = milliseconds(1000);
  const auto start = std::chrono::steady_clock::now();
  const auto response = http::Do(Post(url), options);
  ASSERT_FALSE(response.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_NE(response.error().text.find("TLS handshake timeout"), std::string::npos)
      << response.error().text;
  ExpectRedactedError(response.error().text, silent.base, url);
}

TEST_F(HttpTest, UntrustedCertificateIsRefused) {
  Server server = StartWebhook(true);  // made by the test CA, which is not trusted here
  const std::string url = server.base + "/services/T/B/" + kSecret;
  const auto response = http::Do(Post(url), Limit(seconds(20)));
  ASSERT_FALSE(response.ok());
  ExpectRedactedError(response.error().text, server.base, url);
  EXPECT_NE(response.error().text.find("certificate"), std::string::npos) << response.error().text;
  EXPECT_TRUE(ReadRecords(server.record).empty());

  // The same server is trusted once SSL_CERT_DIR names the CA (as OpenSSL's hashed folder).
  const std::string ca_dir = servers_.dir() / "ca-dir";
  harness::MakeDirs(ca_dir);
  const auto hash = harness::RunProcess(
      {"openssl", "x509", "-hash", "-noout", "-in", Certs() + "/ca.pem"}, servers_.dir().path());
  ASSERT_EQ(hash.exit_code, 0);
  harness::WriteFile(ca_dir + "/" + hash.out.substr(0, hash.out.find('\n')) + ".0",
                     harness::ReadFile(Certs() + "/ca.pem"));
  env_.Set("SSL_CERT_DIR", ca_dir);
  const auto trusted = http::Do(Post(url), Limit(seconds(20)));
  ASSERT_TRUE(trusted.ok()) << trusted.error().text;
  EXPECT_EQ(trusted->status, 200);
}

// Posts to an https and an http webhook stand-in with HTTPS_PROXY and HTTP_PROXY set as given,
// and checks that `proxy` carried both: the first through a CONNECT tunnel, the second as a
// request in absolute form.
void ExpectBothCarriedBy(HttpTest& test, const Server& proxy, const std::string& https_proxy,
                         const std::string& http_proxy);

TEST_F(HttpTest, ThroughAProxy) {
  TrustTestCa();
  Server proxy = servers_.StartProxy();
  ExpectBothCarriedBy(*this, proxy, proxy.base, proxy.base);
}

// Whether this process may listen on the loopback port: a low port needs the privilege, and
// the port must be free.
bool CanListenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

// A proxy named without a port is reached on its scheme's default port, 80 for http, over
// CONNECT (https) and in absolute form (http) alike. The proxy listens on 127.0.0.1:80, which
// needs the privilege to listen on a low port and the port free; without them the test is
// skipped.
TEST_F(HttpTest, ProxyWithoutAPortIsReachedOnPort80) {
  if (!CanListenOn(80)) GTEST_SKIP() << "cannot listen on 127.0.0.1:80 here";
  TrustTestCa();
  Server proxy = servers_.StartProxy(80);
  ASSERT_EQ(proxy.port, "80");
  ExpectBothCarriedBy(*this, proxy, "127.0.0.1", "http://127.0.0.1");  // no scheme or port
}

TEST_F(HttpTest, NoProxyExceptions) {
  TrustTestCa();
  Server proxy = servers_.StartProxy();
  Server secure = StartWebhook(true);
  env_.Set("HTTPS_PROXY", proxy.base);
  const std::vector<std::string> lists = {"127.0.0.1", "example.test, 127.0.0.1:" + secure.port,
                                          "*"};
  for (const auto& list : lists) {
    SCOPED_TRACE(list);
    env_.Set("NO_PROXY", list);
    const auto response = http::Do(Post(secure.base + "/services/a"), Limit(seconds(20)));
    ASSERT_TRUE(response.ok()) << response.error().text;
  }
  EXPECT_TRUE(ReadRecords(proxy.record).empty());
  EXPECT_EQ(ReadRecords(secure.record).size(), 3u);

  // An exception for another port does not apply.
  env_.Set("NO_PROXY", "127.0.0.1:1");
  const auto proxied = http::Do(Post(secure.base + "/services/a"), Limit(seconds(20)));
  ASSERT_TRUE(proxied.ok()) << proxied.error().text;
  EXPECT_EQ(ReadRecords(proxy.record).size(), 1u);
}

TEST_F(HttpTest, ProxyThatCannotBeReached) {
  TrustTestCa();
  Server secure = StartWebhook(true);
  const std::string proxy = "http://user:proxy-SECRET@127.0.0.1:" + servers_.ClosedPort();
  env_.Set("HTTPS_PROXY", proxy);
  const std::string url = secure.base + "/services/T/B/" + kSecret;
  const auto response = http::Do(Post(url), Limit(seconds(20)));
  ASSERT_FALSE(response.ok());
  ExpectRedactedError(response.error().text, secure.base, url);
  EXPECT_EQ(response.error().text.find("proxy-SECRET"), std::string::npos);
  EXPECT_NE(response.error().text.find("proxyconnect: "), std::string::npos)
      << response.error().text;
  EXPECT_TRUE(ReadRecords(secure.record).empty());
}

}  // namespace
