// The WinHTTP transport against a real HTTP/1.1 server on loopback (127.0.0.1 only), through the
// shared client, so that redirects, the proxy choice and the error form are the ones the run
// uses.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_win.h"
#include "platform/http/http.h"
#include "temp_dir_win.h"

namespace {

namespace http = platform::http;
using std::chrono::milliseconds;
using wintest::ScopedEnv;

// What a webhook path looks like: the last piece is the secret.
constexpr char kSecretPath[] = "/services/T0000/B0000/tok-SECRET-0123456789abcdef";

// Serves one connection per request: reads the request head and its body (by Content-Length),
// records them, sends what `answer` makes of the request, and closes. With `answer` giving
// nothing, it holds the connection open without answering until the server is destroyed.
class LoopbackServer {
 public:
  using Answer = std::function<std::string(const std::string& request)>;

  explicit LoopbackServer(Answer answer, int port = 0) : answer_(std::move(answer)), port_(port) {
    listener_ = wintest::ListenOnLoopback(port_);
    if (listener_ != INVALID_SOCKET) thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::closesocket(listener_);
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return listener_ != INVALID_SOCKET; }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  static std::size_t ContentLength(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::stoul(lower.substr(at + 17)));
  }

  void Serve() {
    while (!stop_) {
      SOCKET client = ::accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      // Bounded: a client that stalls mid-request is dropped after five seconds.
      DWORD limit_ms = 5000;
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms),
                   sizeof limit_ms);
      std::string request;
      std::array<char, 16384> buffer{};
      std::size_t head_end = std::string::npos;
      while (head_end == std::string::npos ||
             request.size() < head_end + 4 + ContentLength(request.substr(0, head_end))) {
        const int n = ::recv(client, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (n <= 0) break;
        request.append(buffer.data(), static_cast<std::size_t>(n));
        if (head_end == std::string::npos) head_end = request.find("\r\n\r\n");
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      const std::string reply = answer_(request);
      if (reply.empty()) {
        while (!stop_) std::this_thread::sleep_for(milliseconds(20));
      } else {
        ::send(client, reply.data(), static_cast<int>(reply.size()), 0);
        ::shutdown(client, SD_SEND);
      }
      ::closesocket(client);
    }
  }

  Answer answer_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string Reply(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string Body(const std::string& request) {
  const auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? "" : request.substr(end + 4);
}

bool HasHeaderLine(const std::string& request, const std::string& line) {
  return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

bool HasHeaderName(const std::string& request, std::string name) {
  std::string lower = request;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\r\n" + name + ":") != std::string::npos;
}

// A gzip member holding `text` in one stored (uncompressed) deflate block.
std::string Gzip(const std::string& text) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : text) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  const auto size = static_cast<std::uint16_t>(text.size());
  std::string out = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\xff'};
  out += '\x01';  // last block, stored
  out += static_cast<char>(size & 0xFF);
  out += static_cast<char>(size >> 8);
  out += static_cast<char>(~size & 0xFF);
  out += static_cast<char>((~size >> 8) & 0xFF);
  out += text;
  for (std::uint32_t value : {crc, static_cast<std::uint32_t>(text.size())}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return out;
}

http::Request Post(const std::string& url, const std::string& body) {
  return http::Request{"POST", url, {{"Content-Type", "application/json"}}, body};
}

class HttpWinTest : public ::testing::Test {
 protected:
  wintest::Winsock winsock_;
  // No proxy from the surroundings of the test.
  ScopedEnv env_[6] = {{L"HTTPS_PROXY", nullptr},  {L"HTTP_PROXY", nullptr},
                       {L"NO_PROXY", nullptr},     {L"SSL_CERT_FILE", nullptr},
                       {L"SSL_CERT_DIR", nullptr}, {L"ALL_PROXY", nullptr}};
};

TEST_F(HttpWinTest, PostGivesTheAnswerAsSent) {
  LoopbackServer server([](const std::string&) {
    return Reply("201 Created",
                 "Content-Type: application/json\r\nX-Multi: a\r\nX-Multi: b\r\nx-lower: c\r\n",
                 "{\"ok\":true}");
  });
  ASSERT_TRUE(server.ok());
  const std::string body = "{\n\t\"text\": \"h\xc3\xa9llo\"\n}";
  platform::Result<http::Response> response = http::Do(Post(server.base() + kSecretPath, body));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->status_text, "201 Created");
  EXPECT_EQ(response->proto, "HTTP/1.1");
  EXPECT_EQ(response->proto_major, 1);
  EXPECT_EQ(response->proto_minor, 1);
  EXPECT_EQ(response->headers["X-Multi"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(response->headers["X-Lower"], std::vector<std::string>{"c"});
  EXPECT_EQ(response->headers["Content-Type"], std::vector<std::string>{"application/json"});
  EXPECT_EQ(response->body, "{\"ok\":true}");
  EXPECT_EQ(response->content_length, 11);
  EXPECT_FALSE(response->uncompressed);
  EXPECT_EQ(http::DescribeResponse(*response).rfind("&{201 Created 201 HTTP/1.1 1 1 map[", 0), 0u);

  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  EXPECT_EQ(request.rfind(std::string("POST ") + kSecretPath + " HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_TRUE(HasHeaderLine(request, "Content-Type: application/json")) << request;
  EXPECT_TRUE(HasHeaderLine(request, "Content-Length: " + std::to_string(body.size()))) << request;
  EXPECT_TRUE(HasHeaderLine(request, "Host: 127.0.0.1:" + std::to_string(server.port())))
      << request;
  EXPECT_FALSE(HasHeaderName(request, "Referer")) << request;
  EXPECT_FALSE(HasHeaderName(request, "Cookie")) << request;
  EXPECT_EQ(Body(request), body);
}

// WinHTTP's own redirect handling is off: the shared code sees the 302 and sends the POST again,
// with its body and headers, to the new location; cookies set on the way are not sent.
TEST_F(HttpWinTest, RedirectsAreTheSharedCodes) {
  LoopbackServer server([](const std::string& request) {
    if (request.rfind(std::string("POST ") + kSecretPath + " ", 0) == 0) {
      return Reply("302 Found", "Location: /next\r\nSet-Cookie: session=1; Path=/\r\n", "");
    }
    return Reply("200 OK", "", "done");
  });
  ASSERT_TRUE(server.ok());
  http::RoundTripOptions once;
  once.deadline = std::chrono::steady_clock::time_point::max();
  platform::Result<http::Response> first =
      http::RoundTrip(Post(server.base() + kSecretPath, "{}"), once);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->headers["Location"], std::vector<std::string>{"/next"});
  EXPECT_EQ(server.requests().size(), 1u);

  platform::Result<http::Response> followed = http::Do(Post(server.base() + kSecretPath, "{}"));
  ASSERT_TRUE(followed.ok()) << followed.error().text;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "done");
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].rfind("POST /next HTTP/1.1\r\n", 0), 0u) << requests[2];
  EXPECT_EQ(Body(requests[2]), "{}");
  EXPECT_TRUE(HasHeaderLine(requests[2], "Content-Type: application/json")) << requests[2];
  EXPECT_FALSE(HasHeaderName(requests[2], "Cookie")) << requests[2];
  EXPECT_FALSE(HasHeaderName(requests[2], "Referer")) << requests[2];
}

// Where WinHTTP decompresses (Windows 8.1 and later), the transport asks for gzip and hands on the
// unpacked body. Where it cannot (Wine), nothing is asked for and a packed body stays as it came.
TEST_F(HttpWinTest, GzipAnswerIsUnpackedWhenAskedFor) {
  const std::string text = "{\"ok\":true,\"note\":\"unpacked by the transport\"}";
  const std::string packed = Gzip(text);
  LoopbackServer server([&](const std::string&) {
    return Reply("200 OK", "Content-Type: application/json\r\nContent-Encoding: gzip\r\n", packed);
  });
  ASSERT_TRUE(server.ok());
  platform::Result<http::Response> response = http::Do(Post(server.base() + kSecretPath, "{}"));
  ASSERT_TRUE(response.ok()) << response.error().text;
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  if (HasHeaderName(request, "Accept-Encoding")) {
    EXPECT_TRUE(HasHeaderLine(request, "Accept-Encoding: gzip")) << request;
    EXPECT_EQ(response->body, text);
    EXPECT_TRUE(response->uncompressed);
    EXPECT_EQ(response->headers.count("Content-Encoding"), 0u);
    EXPECT_EQ(response->content_length, -1);
  } else {
    EXPECT_TRUE(response->body == packed);
    EXPECT_FALSE(response->uncompressed);
    EXPECT_EQ(response->headers["Content-Encoding"], std::vector<std::string>{"gzip"});
    EXPECT_EQ(response->content_length, static_cast<std::int64_t>(packed.size()));
  }
}

TEST_F(HttpWinTest, BodyIsKeptUpToTheLimit) {
  LoopbackServer server(
      [](const std::string&) { return Reply("400 Bad Request", "", std::string(200000, 'x')); });
  ASSERT_TRUE(server.ok());
  http::Options options;
  options.max_body_bytes = 1000;
  platform::Result<http::Response> response =
      http::Do(Post(server.base() + kSecretPath, "not json"), options);
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->status_text, "400 Bad Request");
  EXPECT_EQ(response->body, std::string(1000, 'x'));
  EXPECT_EQ(response->content_length, 200000);
}

// The proxy named by the environment gets the request for the target.
TEST_F(HttpWinTest, ProxyFromTheEnvironment) {
  LoopbackServer proxy([](const std::string&) { return Reply("200 OK", "", "via proxy"); });
  ASSERT_TRUE(proxy.ok());
  // The target is on loopback as well, so that nothing leaves the host even without the proxy;
  // port 9 (discard) is closed on a test host.
  const std::string target = std::string("http://127.0.0.1:9") + kSecretPath;
  ScopedEnv set(L"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  platform::Result<http::Response> response = http::Do(Post(target, "{}"));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->body, "via proxy");
  // The request line carries the absolute URL on Windows; Wine's WinHTTP sends only the path.
  std::vector<std::string> requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  const std::string line_end = std::string(kSecretPath) + " HTTP/1.1\r\n";
  const std::string line = request.substr(0, request.find("\r\n") + 2);
  EXPECT_TRUE(line == "POST " + target + " HTTP/1.1\r\n" || line == "POST " + line_end) << line;
  EXPECT_TRUE(HasHeaderLine(request, "Host: 127.0.0.1:9")) << request;
}

// A proxy named without a port is reached on port 80, the http default. The test needs port 80
// on loopback free and the right to listen there (Wine as root, or Windows); without them it is
// skipped.
TEST_F(HttpWinTest, ProxyWithoutAPortIsReachedOnPort80) {
  LoopbackServer proxy([](const std::string&) { return Reply("200 OK", "", "via proxy"); }, 80);
  if (!proxy.ok()) GTEST_SKIP() << "cannot listen on 127.0.0.1:80 here";
  const std::string target = std::string("http://127.0.0.1:9") + kSecretPath;
  ScopedEnv set(L"HTTP_PROXY", "http://127.0.0.1");
  platform::Result<http::Response> response = http::Do(Post(target, "{}"));
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->body, "via proxy");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// The user name and password of the proxy URL reach the proxy decoded: "us%40er:p%3Ass" is the
// user "us@er" with the password "p:ss". The proxy asks for them with a 407 first.
TEST_F(HttpWinTest, ProxyCredentialsArePercentDecoded) {
  const std::string expected = "Proxy-Authorization: Basic dXNAZXI6cDpzcw==";  // us@er:p:ss
  LoopbackServer proxy([&](const std::string& request) {
    if (!HasHeaderName(request, "Proxy-Authorization")) {
      return Reply("407 Proxy Authentication Required",
                   "Proxy-Authenticate: Basic realm=\"test\"\r\n", "");
    }
    return HasHeaderLine(request, expected) ? Reply("200 OK", "", "via proxy")
                                            : Reply("403 Forbidden", "", "wrong credentials");
  });
  ASSERT_TRUE(proxy.ok());
  const std::string target = std::string("http://127.0.0.1:9") + kSecretPath;
  ScopedEnv set(L"HTTP_PROXY", "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(proxy.port()));
  platform::Result<http::Response> response = http::Do(Post(target, "{}"));
  ASSERT_TRUE(response.ok()) << response.error().text;
  std::vector<std::string> requests = proxy.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(HasHeaderLine(requests.back(), expected)) << requests.back();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "via proxy");
}

// Header blocks that are no answer: cut off by the closing connection, or larger than the
// limit. Wine's WinHTTP shortens each header line to about 1460 characters before the transport
// sees it, so there the large block passes, shortened, and only its size is checked.
TEST_F(HttpWinTest, CutOffOrOversizedHeaderBlockIsAnError) {
  struct Case {
    const char* name;
    std::string reply;
    std::string cause;  // "" when Wine may let it through
  };
  const Case cases[] = {
      {"cut off after the status line", "HTTP/1.1 200 OK\r\nContent-Ty",
       "the server closed the connection before the end of the response headers"},
      {"cut off before the blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
       "the server closed the connection before the end of the response headers"},
      {"a header of 300 KiB",
       Reply("200 OK", "X-Huge: " + std::string(300 * 1024, 'a') + "\r\n", "ok"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const std::string&) { return c.reply; });
    ASSERT_TRUE(server.ok());
    platform::Result<http::Response> response = http::Do(Post(server.base() + kSecretPath, "{}"));
    if (c.cause.empty()) {
      if (response.ok()) {
        // Shortened by WinHTTP, never taken whole.
        EXPECT_LT(response->headers["X-Huge"].at(0).size(), 256u * 1024u);
      } else {
        EXPECT_EQ(response.error().text.rfind("Post \"" + server.base() + "\": ", 0), 0u)
            << response.error().text;
      }
      continue;
    }
    ASSERT_FALSE(response.ok()) << http::DescribeResponse(*response);
    EXPECT_EQ(response.error().text, "Post \"" + server.base() + "\": " + c.cause);
  }
}

// No response: the error names the method and the scheme and host only, with WinHTTP's text.
TEST_F(HttpWinTest, ErrorsShowNoPathAndCarryWinHttpsText) {
  int port = 0;
  SOCKET closed = wintest::ListenOnLoopback(port);
  ASSERT_NE(closed, INVALID_SOCKET);
  ::closesocket(closed);  // nothing listens there any more
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  platform::Result<http::Response> refused = http::Do(Post(base + kSecretPath, "{}"));
  ASSERT_FALSE(refused.ok());
  const std::string& text = refused.error().text;
  EXPECT_EQ(text.rfind("Post \"" + base + "\": ", 0), 0u) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("/services"), std::string::npos) << text;
  // A sentence from the message table, not a bare number.
  EXPECT_EQ(text.find("system error"), std::string::npos) << text;
  EXPECT_GT(text.size(), ("Post \"" + base + "\": ").size() + 10) << text;

  // A server that never answers: the overall limit ends the wait.
  LoopbackServer silent([](const std::string&) { return std::string(); });
  ASSERT_TRUE(silent.ok());
  http::Options options;
  options.overall_timeout = milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  platform::Result<http::Response> timed_out =
      http::Do(Post(silent.base() + kSecretPath, "{}"), options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().text.rfind("Post \"" + silent.base() + "\": ", 0), 0u)
      << timed_out.error().text;
  EXPECT_EQ(timed_out.error().text.find("SECRET"), std::string::npos);
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
